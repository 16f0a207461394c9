-- wrk script of tests/hostile/load-run: posts the sealed request in $QARN_LOAD_BODY (a file) to /api/REST.
local f = assert(io.open(os.getenv("QARN_LOAD_BODY"), "rb"))
wrk.method = "POST"
wrk.path = "/api/REST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["User-Agent"] = "Fiddler"
