// The supported setup beyond one machine, on loopback: Patroni on a three-member etcd with two PostgreSQL
// nodes in synchronous mode, two qarn-service replicas behind haproxy, a writer importing batches and taking
// files down through the nodes' read-write address, and searches through haproxy all along. The leader is
// killed (kill -9 of the manager and its database), stopped (SIGTERM), and switched over; afterwards every
// acknowledged import is found and no acknowledged take-down is served on either replica, and no search
// through haproxy failed. Lines "[patroni] ..." give the figures of each fault.

#include "ReplicaSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace qarn {
namespace {

using namespace replica_test;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Both nodes get the same two passwords in their configuration, because a standby logs in to
// whichever node leads and the roles are replicated with the data. The superuser's one also goes
// unescaped into the connection URI, so it must keep to characters that need no escaping there.
constexpr char kSuperPassword[] = "patroni-super-pw";
constexpr char kReplicationPassword[] = "patroni-repl-pw";

// Runs as the postgres user when the tests run as root (PostgreSQL refuses to run as root).
std::vector<std::string> AsPostgres(std::vector<std::string> argv) {
    // The "--" ends runuser's own options, so options in the wrapped command reach that command.
    if (::geteuid() == 0) {
        argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
    }
    return argv;
}

// Gives the folder, with its closing slash, of the first version found in the order listed: with
// 15 and 17 installed it is 15's. An empty result means none was found, and the test then skips
// itself before it builds a cluster.
std::string PgBin() {
    for (const char* version : {"15", "16", "17"}) {
        const std::string bin = std::string("/usr/lib/postgresql/") + version + "/bin/";
        if (std::filesystem::exists(bin + "postgres")) {
            return bin;
        }
    }
    return {};
}

// Three etcd members and two Patroni nodes in a folder of their own, on free loopback ports.
class PatroniCluster final {
public:
    // Ports come first, since each etcd member must be told the peer addresses of all three at its
    // start, and each node's configuration lists all etcd client ports. Nothing here waits for the
    // processes to be ready; the test polls Leader() for that.
    PatroniCluster() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char path[] = "/tmp/qarn-patroni.XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            throw std::runtime_error("cannot make the cluster's folder");
        }
        dir_ = path;
        // mkdtemp makes the folder for its owner alone. When the tests run as root the nodes run
        // as postgres, and they must still create their data folders, password files and sockets
        // in it.
        std::filesystem::permissions(dir_, std::filesystem::perms::all);
        for (int i = 0; i < 3; ++i) {
            etcdClient_[i] = FreePort();
            etcdPeer_[i] = FreePort();
        }
        std::string initial;
        for (int i = 0; i < 3; ++i) {
            // Gives a list of the form etcd1=URL,etcd2=URL,etcd3=URL; the comma is put before
            // every entry but the first. All members must be given the same list to form one
            // cluster.
            initial += (i ? "," : "") + EtcdName(i) + "=http://127.0.0.1:" + std::to_string(etcdPeer_[i]);
        }
        for (int i = 0; i < 3; ++i) {
            const std::string client = "http://127.0.0.1:" + std::to_string(etcdClient_[i]);
            const std::string peer = "http://127.0.0.1:" + std::to_string(etcdPeer_[i]);
            etcd_[i] = std::make_unique<ChildProcess>(
                std::vector<std::string>{
                    "etcd", "--name", EtcdName(i), "--data-dir", (dir_ / EtcdName(i)).string(),
                    "--listen-client-urls", client, "--advertise-client-urls", client, "--listen-peer-urls",
                    peer, "--initial-advertise-peer-urls", peer, "--initial-cluster", initial,
                    "--initial-cluster-state", "new", "--initial-cluster-token", "qarn-test"},
                test::ChildOptions{.stdoutFile = dir_ / (EtcdName(i) + ".log"),
                                   .stderrFile = dir_ / (EtcdName(i) + ".log")});
        }
        for (int n = 0; n < 2; ++n) {
            pgPort_[n] = FreePort();
            restPort_[n] = FreePort();
            // The configuration has to be on disk before Patroni is started with it.
            WriteNodeConfig(n);
            Start(n);
        }
    }
    // The processes go before the folder, as they write their logs and data there. The error_code
    // form of remove_all keeps a failed removal from throwing out of the destructor.
    ~PatroniCluster() {
        for (int n = 0; n < 2; ++n) {
            Kill(n);
        }
        for (auto& member : etcd_) {
            member.reset();
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    PatroniCluster(const PatroniCluster&) = delete;
    PatroniCluster& operator=(const PatroniCluster&) = delete;

    // Also brings back a node that was killed or terminated: it uses the same configuration, ports
    // and data folder, so the node rejoins the cluster under its old name and address.
    void Start(int n) {
        node_[n] =
            std::make_unique<ChildProcess>(AsPostgres({"patroni", (dir_ / NodeName(n)).string() + ".yml"}),
                                           test::ChildOptions{.stdoutFile = dir_ / (NodeName(n) + ".log"),
                                                              .stderrFile = dir_ / (NodeName(n) + ".log"),
                                                              .ownProcessGroup = true});
    }
    // kill -9 of the manager and its database.
    void Kill(int n) {
        // Kill and Terminate leave the pointer null, so the destructor may call this for a node
        // that is already down.
        if (!node_[n]) {
            return;
        }
        // The first line of postmaster.pid is the process id of the database's main process;
        // std::stol stops at the end of that line and ignores the rest. The manager is killed
        // before the database, because a running Patroni would react to the crash, by restarting
        // the database for instance.
        const std::string pidFile = test::ReadFile(dir_ / NodeName(n) / "postmaster.pid");
        node_[n]->Signal(SIGKILL);
        node_[n]->Wait();
        node_[n].reset();
        if (!pidFile.empty()) {
            ::kill(static_cast<pid_t>(std::stol(pidFile)), SIGKILL);
        }
    }
    // SIGTERM to the manager (which stops its database and gives up the leader key), then reaped.
    void Terminate(int n) {
        // The node must be running: there is no null check here, unlike in Kill.
        node_[n]->Signal(SIGTERM);
        node_[n]->Wait(60s);
        node_[n].reset();
    }
    // The node Patroni has as the leader, -1 when none.
    int Leader() const {
        // Patroni answers 200 on /leader only for the node that holds the leader key. A node that
        // is down gives 0 and is passed over, so polling this during a fault is fine and yields -1
        // until a new leader is there.
        for (int n = 0; n < 2; ++n) {
            if (RestStatus(n, "/leader") == 200) {
                return n;
            }
        }
        return -1;
    }
    // The node follows the leader as its synchronous standby.
    bool SyncStandby(int n) const { return RestStatus(n, "/synchronous") == 200; }
    bool Switchover(int from, int to) const {
        // The request goes to the present leader. Patroni answers once the switchover has
        // succeeded or failed, hence a read timeout far longer than the one for status queries.
        // With from 0 and to 1 the body names pg1 as leader and pg2 as candidate.
        httplib::Client client("127.0.0.1", restPort_[from]);
        client.set_read_timeout(30, 0);
        const auto result = client.Post(
            "/switchover", "{\"leader\":\"" + NodeName(from) + "\",\"candidate\":\"" + NodeName(to) + "\"}",
            "application/json");
        return result && result->status == 200;
    }
    // The database `name` on every node, through whichever is the primary.
    std::string ReadWriteUri(const std::string& name) const {
        // A URI with two hosts makes the client try them in turn, and
        // target_session_attrs=read-write passes over the one that is a standby. The same string
        // therefore stays valid through every change of leader, as the ports never change.
        return std::string("postgresql://postgres:") + kSuperPassword +
               "@127.0.0.1:" + std::to_string(pgPort_[0]) + ",127.0.0.1:" + std::to_string(pgPort_[1]) + "/" +
               name + "?target_session_attrs=read-write";
    }
    std::string Log(int n) const { return test::ReadFile(dir_ / (NodeName(n) + ".log")); }

private:
    static std::string EtcdName(int i) { return "etcd" + std::to_string(i + 1); }
    static std::string NodeName(int n) { return "pg" + std::to_string(n + 1); }

    // Gives the HTTP status, or 0 when there was no answer. The short timeouts keep a dead or
    // hanging node from holding up the polling loops built on this.
    int RestStatus(int n, const char* path) const {
        httplib::Client client("127.0.0.1", restPort_[n]);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(2, 0);
        const auto result = client.Get(path);
        return result ? result->status : 0;
    }

    void WriteNodeConfig(int n) {
        std::string hosts;
        for (int i = 0; i < 3; ++i) {
            hosts += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(etcdClient_[i]);
        }
        const std::string pg = "127.0.0.1:" + std::to_string(pgPort_[n]);
        const std::string rest = "127.0.0.1:" + std::to_string(restPort_[n]);
        // The indentation inside these strings is the YAML structure. The dcs part is read only
        // when the cluster is first set up. Patroni wants loop_wait + 2 * retry_timeout within
        // ttl: 1 + 2 * 3 = 7, under 10. After a kill -9 the leader key has to run out, up to ttl
        // seconds, before the standby can take over; a clean stop releases it at once.
        // synchronous_mode has a commit confirmed by the standby before it is acknowledged, and
        // use_pg_rewind with wal_log_hints lets a former leader whose history diverged rejoin
        // without a full copy.
        test::WriteFile(
            dir_ / (NodeName(n) + ".yml"),
            "scope: qarn-test\nname: " + NodeName(n) + "\nrestapi:\n  listen: " + rest +
                "\n  connect_address: " + rest + "\netcd3:\n  hosts: " + hosts +
                "\nbootstrap:\n  dcs:\n    ttl: 10\n    loop_wait: 1\n    retry_timeout: 3\n"
                "    maximum_lag_on_failover: 1048576\n    synchronous_mode: true\n"
                "    postgresql:\n      use_pg_rewind: true\n      parameters:\n"
                "        wal_log_hints: \"on\"\n        max_wal_senders: 10\n"
                "        max_replication_slots: 10\n"
                "  initdb:\n  - encoding: UTF8\n  pg_hba:\n  - local all all trust\n"
                "  - host replication replicator 127.0.0.1/32 scram-sha-256\n"
                "  - host all all 127.0.0.1/32 scram-sha-256\n"
                "postgresql:\n  listen: " +
                pg + "\n  connect_address: " + pg + "\n  data_dir: " + (dir_ / NodeName(n)).string() +
                "\n  bin_dir: " + PgBin() + "\n  pgpass: " + (dir_ / (NodeName(n) + ".pgpass")).string() +
                "\n  authentication:\n    superuser: {username: postgres, password: " + kSuperPassword +
                "}\n    replication: {username: replicator, password: " + kReplicationPassword +
                "}\n    rewind: {username: postgres, password: " + kSuperPassword +
                "}\n  parameters:\n    unix_socket_directories: '" + dir_.string() + "'\n");
    }

    std::filesystem::path dir_;
    int etcdClient_[3] = {};
    int etcdPeer_[3] = {};
    // Chosen once and kept for the cluster's life, so a restarted node comes back where the URI
    // and the other node expect it.
    int pgPort_[2] = {};
    int restPort_[2] = {};
    std::unique_ptr<ChildProcess> etcd_[3];
    // Null while the node is down through Kill or Terminate.
    std::unique_ptr<ChildProcess> node_[2];
};

// What the writer did: each import and take-down, its outcome (the command's exit status: 0 done, 1 failed,
// 3 not known) and when it ended.
struct Write {
    bool import = true;
    int batch = 0; // an import's batch, or the batch of the file taken down
    // Stays 0 for an import, which covers three files.
    std::uint64_t hash = 0;
    int status = -1;
    // Set by Record once the command has returned, so it is the end of the write and not its
    // start.
    Clock::time_point at;
};

// Runs the service's commands one after another on a thread of its own, so the list of writes is
// in the order in which they ended.
class Writer final {
public:
    Writer(const std::filesystem::path& dir, std::string db) : dir_(dir), db_(std::move(db)) {
        // The file must exist before the thread starts, since every command it runs is given this
        // path.
        test::WriteFile(dir_ / "writer.conf", "write_wait_seconds = 60\n");
        thread_ = std::thread([this] { Run(); });
    }
    ~Writer() { Stop(); }
    // Lets the round in progress finish, so its writes are still recorded; afterwards the list no
    // longer changes. A second call finds nothing to join, which lets the destructor follow an
    // explicit Stop.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::vector<Write> Writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    // The first write done after `since`, when one was.
    std::optional<Clock::time_point> FirstDoneAfter(Clock::time_point since) {
        std::lock_guard lock(mutex_);
        // The list is ordered by end time, so the first match is the earliest. A write that began
        // before `since` but ended after it counts; failed and unknown ones do not.
        for (const Write& write : writes_) {
            if (write.at > since && write.status == 0) {
                return write.at;
            }
        }
        return std::nullopt;
    }

private:
    void Run() {
        for (int batch = 0; !stop_; ++batch) {
            std::string links;
            for (int k = 0; k < 3; ++k) {
                // Names run like Patroni.batch4x.0.mkv. The x closes the number, so that a search
                // for batch1x does not also find the files of batch 10.
                links += Link("Patroni.batch" + std::to_string(batch) + "x." + std::to_string(k) + ".mkv", 5,
                              Hash(batch, k)) +
                         "\n";
            }
            const std::filesystem::path file = dir_ / ("batch" + std::to_string(batch) + ".txt");
            test::WriteFile(file, links);
            Record({true,
                    batch,
                    0,
                    RunService(
                        {"import", "--config", (dir_ / "writer.conf").string(), "--db", db_, file.string()})
                        .exitCode,
                    {}});
            // Batch 1 takes down a file of batch 0, batch 3 one of batch 2, and so on: only even
            // batches can lose a file, and each loses one at most.
            if (batch % 2 == 1) {
                // Takes down the first file of the batch before.
                const std::uint64_t hash = Hash(batch - 1, 0);
                Record({false,
                        batch - 1,
                        hash,
                        RunService({"remove", "--config", (dir_ / "writer.conf").string(), "--db", db_,
                                    HashFor(hash)})
                            .exitCode,
                        {}});
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    // Batch 12, file 2 gives 1000122. With k below 10 no two files share a hash, and none meets
    // the seed file's hash of 1. The take-down recomputes the hash from the same numbers instead
    // of storing it.
    static std::uint64_t Hash(int batch, int k) {
        return 1000000 + static_cast<std::uint64_t>(batch) * 10 + k;
    }
    void Record(Write write) {
        write.at = Clock::now();
        std::lock_guard lock(mutex_);
        writes_.push_back(write);
    }

    std::filesystem::path dir_;
    std::string db_;
    std::atomic<bool> stop_{false};
    // Guards writes_, which the test reads while the thread is still adding to it.
    std::mutex mutex_;
    std::vector<Write> writes_;
    std::thread thread_;
};

// Searches through haproxy from four clients until stopped; failures are kept with their reason.
class Searchers final {
public:
    explicit Searchers(int port) {
        for (int c = 0; c < 4; ++c) {
            threads_.emplace_back([this, port, c] {
                // Each thread searches from a loopback address of its own, ending in 60 to 63.
                const std::string source = "127.0.0." + std::to_string(60 + c);
                while (!stop_) {
                    try {
                        const auto found = Search(port, u"patroni", source);
                        // An answer that carries an error is thrown, so that it is counted in the
                        // same place as a broken connection. The catch also keeps exceptions
                        // inside the thread, where an escaping one would end the whole test
                        // program.
                        if (found.Result != 0) {
                            throw std::runtime_error("refused: " + Utf16ToUtf8(found.ResultMessage));
                        }
                        ++answered_;
                    } catch (const std::exception& e) {
                        std::lock_guard lock(mutex_);
                        failures_ += std::string(e.what()) + "\n";
                        ++failed_;
                    }
                    std::this_thread::sleep_for(20ms);
                }
            });
        }
    }
    ~Searchers() { Stop(); }
    // Each thread ends after its current search and pause, so that search is still counted.
    // Calling this again does nothing more.
    void Stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    int Answered() const { return answered_; }
    int Failed() const { return failed_; }
    std::string Failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::atomic<bool> stop_{false};
    // The counters are atomic because the test reads them between faults while the threads run;
    // the text of the failures needs the mutex.
    std::atomic<int> answered_{0};
    std::atomic<int> failed_{0};
    std::mutex mutex_;
    std::string failures_;
    std::vector<std::thread> threads_;
};

TEST(PatroniTest, LeaderKilledStoppedAndSwitchedOverLosesNoAcknowledgedWriteAndFailsNoSearch) {
    if (PgBin().empty()) {
        GTEST_SKIP() << "no PostgreSQL server binaries";
    }
    TempDir dir;
    PatroniCluster cluster;
    ASSERT_TRUE(Within(60s, [&] { return cluster.Leader() >= 0; })) << cluster.Log(0) << cluster.Log(1);
    const int first = cluster.Leader();
    // With two nodes the other one is 1 - first. Waiting for it before the first write means the
    // seed data is already replicated when the faults begin.
    ASSERT_TRUE(Within(60s, [&] { return cluster.SyncStandby(1 - first); })) << cluster.Log(1 - first);
    // Goes through the postgres database, since a connection to qarn is possible only once it
    // exists.
    ASSERT_TRUE(RunSql(cluster.ReadWriteUri("postgres"), "CREATE DATABASE qarn"));
    const std::string db = cluster.ReadWriteUri("qarn");
    test::WriteFile(dir / "seed.txt", Link("Patroni.seed.mkv", 5, 1) + "\n");
    ASSERT_EQ(RunService({"import", "--db", db, (dir / "seed.txt").string()}).exitCode, 0);

    Replica a(dir, "a", db);
    Replica b(dir, "b", db);
    const int port = FreePort();
    test::WriteFile(dir / "haproxy.cfg", HaproxyConfig(port, {a.Port(), b.Port()}));
    ChildProcess haproxy({"haproxy", "-db", "-f", (dir / "haproxy.cfg").string()},
                         test::ChildOptions{.stderrFile = dir / "haproxy.err"});
    // Exactly one hit is the seed file, as the writer has not started. Search throws while the way
    // through haproxy is not up yet, and that only means another try. The searchers start after
    // this, so failures during start-up are not counted.
    ASSERT_TRUE(Within(10s, [&] {
        try {
            return Search(port, u"patroni").SearchResult.size() == 1;
        } catch (const std::exception&) {
            return false;
        }
    })) << test::ReadFile(dir / "haproxy.err");

    Searchers searchers(port);
    Writer writer(dir.Path(), db);
    std::this_thread::sleep_for(2s);

    struct Fault {
        const char* name;
        std::function<void(int leader)> make;
        // Whether the old leader has to be started again. After a switchover it is still running
        // and turns into a standby by itself.
        bool restart;
    };
    const Fault faults[] = {
        {"kill -9 of the leader", [&](int leader) { cluster.Kill(leader); }, true},
        {"SIGTERM of the leader", [&](int leader) { cluster.Terminate(leader); }, true},
        {"switchover", [&](int leader) { ASSERT_TRUE(cluster.Switchover(leader, 1 - leader)); }, false},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Asked anew each round, because every fault swaps the roles: if node 0 leads at first,
        // the faults hit node 0, then 1, then 0.
        const int leader = cluster.Leader();
        ASSERT_GE(leader, 0);
        const int failedBefore = searchers.Failed();
        const auto started = Clock::now();
        fault.make(leader);
        ASSERT_TRUE(Within(60s, [&] { return cluster.Leader() == 1 - leader; }))
            << cluster.Log(0) << cluster.Log(1);
        const auto promoted = Clock::now();
        // Only a write that ended after the new leader was seen shows that writing works again.
        // The list only grows at its end, so the call on the next line finds the same write.
        ASSERT_TRUE(Within(60s, [&] { return writer.FirstDoneAfter(promoted).has_value(); }));
        const auto writing = *writer.FirstDoneAfter(promoted);
        // The old leader stays down until a write has been done, so the first two faults also show
        // that the remaining node accepts writes without a standby.
        if (fault.restart) {
            cluster.Start(leader);
        }
        // The next fault needs a synchronous standby to take over, so the old leader must have
        // caught up first.
        ASSERT_TRUE(Within(90s, [&] { return cluster.SyncStandby(leader); })) << cluster.Log(leader);
        std::cout << "[patroni] " << fault.name << ": a new leader after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(promoted - started).count()
                  << " ms, writes done again after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(writing - started).count()
                  << " ms, searches failed " << searchers.Failed() - failedBefore << std::endl;
        // Gives the load time on the settled cluster before the next fault; failures in this pause
        // are missing from the figure above but count in the final check.
        std::this_thread::sleep_for(2s);
    }
    // Both are stopped before the results are read, so the list and the counters are final from
    // here on.
    writer.Stop();
    searchers.Stop();

    // Every acknowledged import is found, no acknowledged take-down is served, on both replicas.
    const std::vector<Write> writes = writer.Writes();
    // A batch number is enough, since at most one file of a batch is ever taken down.
    std::set<int> takenDown;
    int unknown = 0;
    int failed = 0;
    for (const Write& write : writes) {
        unknown += write.status == 3 ? 1 : 0;
        failed += write.status != 0 && write.status != 3 ? 1 : 0;
        if (!write.import && write.status == 0) {
            takenDown.insert(write.batch);
        }
    }
    for (const Replica* replica : {&a, &b}) {
        // Lists every acknowledged import whose number of hits is wrong, and is empty when all are
        // right. It is repeated for up to 10 seconds to give a replica time to take up the last
        // writes; on failure it runs once more for the message.
        const auto answer = [&] {
            std::string wrong;
            for (const Write& write : writes) {
                if (!write.import || write.status != 0) {
                    continue;
                }
                // If the take-down in batch 1 was acknowledged, batch 0 must show 2 files, while
                // batch 1 shows all 3.
                const std::size_t expected = takenDown.count(write.batch) ? 2 : 3;
                const std::size_t found =
                    Search(replica->Port(),
                           u"patroni.batch" + Utf8ToUtf16(std::to_string(write.batch)) + u"x")
                        .SearchResult.size();
                if (found != expected) {
                    wrong += "batch " + std::to_string(write.batch) + ": " + std::to_string(found) + " of " +
                             std::to_string(expected) + "\n";
                }
            }
            return wrong;
        };
        EXPECT_TRUE(Within(10s, [&] { return answer().empty(); })) << answer() << replica->Log();
    }
    std::cout << "[patroni] writes: " << writes.size() << " (" << unknown << " with an unknown outcome, "
              << failed << " failed), " << takenDown.size()
              << " take-downs acknowledged; searches through haproxy: " << searchers.Answered()
              << " answered, " << searchers.Failed() << " failed" << std::endl;
    EXPECT_EQ(searchers.Failed(), 0) << searchers.Failures() << test::ReadFile(dir / "haproxy.err");
    // Keeps the checks above from passing on an almost empty list; writes of any outcome count
    // here.
    EXPECT_GT(writes.size(), 6u);
}

} // namespace
} // namespace qarn
