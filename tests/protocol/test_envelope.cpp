// The envelope: its written forms in both directions, the request and reply that get through, and what each
// side raises or refuses when the text is no envelope or a member does not unseal.

#include "Crypto.h"
#include "DefineUnit.h"
#include "Envelope.h"
#include "Errors.h"
#include "TextConv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace qarn;

constexpr char16_t kPass[] = u"envelope test pass phrase";
constexpr char16_t kBody[] =
    u"{\"SearchString\":\"\\u4e2d \\\"x\\\"\",\"NeedAccessToken\":false,\"AccessToken\":\"\"}";

std::string Narrow(std::u16string_view sealed) {
    return NarrowBytes(sealed);
}

TEST(Envelope, WrittenFormsPutTheMembersInTheirOrder) {
    const std::string name = Narrow(SealText(kFnSearch, kPass));
    const std::string body = Narrow(SealText(kBody, kPass));
    EXPECT_EQ(SealRequestEnvelope(kFnSearch, kBody, kPass),
              "{\"BodyString\":\"" + body + "\",\"FunctionName\":\"" + name + "\"}");
    EXPECT_EQ(SealReplyEnvelope(kFnSearch, kBody, kPass),
              "{\"FunctionName\":\"" + name + "\",\"BodyString\":\"" + body + "\"}");
}

TEST(Envelope, RequestAndReplyGetThroughAndTheReplyEchoesTheSealedNameAsItCame) {
    const std::optional<OpenedRequest> request =
        OpenRequestEnvelope(SealRequestEnvelope(kFnCheckUpdate, kBody, kPass), kPass);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->functionName, kFnCheckUpdate);
    EXPECT_EQ(request->body, kBody);
    EXPECT_EQ(request->sealedFunctionName, SealText(kFnCheckUpdate, kPass));

    // A name sealed under another pass phrase is passed back untouched, not sealed again.
    OpenedRequest foreign = *request;
    foreign.sealedFunctionName = SealText(kFnCheckUpdate, u"another phrase");
    const std::string reply = SealReplyEnvelope(foreign, u"{\"Result\":0}", kPass);
    EXPECT_TRUE(reply.starts_with("{\"FunctionName\":\"" + Narrow(foreign.sealedFunctionName) + "\","))
        << reply;

    // The reply as it comes off the wire (one code unit per byte) and as UTF-8.
    const OpenedEnvelope fromWire =
        OpenReplyEnvelope(WidenBytes(SealReplyEnvelope(*request, kBody, kPass)), kPass);
    EXPECT_EQ(fromWire.functionName, kFnCheckUpdate);
    EXPECT_EQ(fromWire.body, kBody);
    const OpenedEnvelope fromUtf8 = OpenReplyEnvelope(SealReplyEnvelope(*request, kBody, kPass), kPass);
    EXPECT_EQ(fromUtf8.functionName, kFnCheckUpdate);
    EXPECT_EQ(fromUtf8.body, kBody);
}

// The reply written from a byte text is the reply written from its UTF-16 form, byte for byte: lengths on
// both sides of the sealer's piece size (1152 characters) and of the cipher's blocks, and the empty body.
TEST(Envelope, ReplyFromAByteTextIsTheSameBytes) {
    const std::optional<OpenedRequest> request =
        OpenRequestEnvelope(SealRequestEnvelope(kFnSearch, kBody, kPass), kPass);
    ASSERT_TRUE(request.has_value());
    std::string text;
    std::uint32_t seed = 12345;
    for (const std::size_t length :
         {0, 1, 7, 8, 9, 15, 16, 1151, 1152, 1153, 2303, 2304, 2305, 3456, 20011}) {
        SCOPED_TRACE(length);
        text.clear();
        for (std::size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            text.push_back(static_cast<char>(32 + (seed >> 16) % 95)); // printable ASCII, '/' and '"' too
        }
        const std::string fromBytes = SealReplyEnvelope(*request, std::string_view(text), kPass);
        EXPECT_EQ(fromBytes, SealReplyEnvelope(*request, WidenBytes(text), kPass));
        const OpenedEnvelope opened = OpenReplyEnvelope(fromBytes, kPass);
        EXPECT_EQ(opened.functionName, kFnSearch);
        EXPECT_EQ(opened.body, WidenBytes(text));
    }
    EXPECT_THROW((void)SealReplyEnvelope(*request, std::string_view("{}"), u""), EAssertionFailed);
}

// What the client raises: the record reader's failure, the window's "no record" text, the cipher's
// "Bad Data.".
TEST(Envelope, ReplyThatDoesNotOpenRaisesTheErrorOfItsKind) {
    const std::string good = SealReplyEnvelope(kFnSearch, kBody, kPass);
    const std::string sealedName = Narrow(SealText(kFnSearch, kPass));
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", "", kNoRecordText},
        {"not JSON", "<html>", kNoRecordText},
        {"null", "null", kNoRecordText},
        {"an array", "[1,2]", "Marshalling error"},
        {"a member of the wrong type", "{\"FunctionName\":{},\"BodyString\":\"\"}", "Marshalling error"},
        {"name that is not sealed", "{\"FunctionName\":\"Nyx.Qarn.Desktop.Search\",\"BodyString\":\"\"}",
         "Bad Data."},
        {"body that is not sealed", "{\"FunctionName\":\"" + sealedName + "\",\"BodyString\":\"QQ==\"}",
         "Bad Data."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            (void)OpenReplyEnvelope(WidenBytes(c.text), kPass);
            ADD_FAILURE() << "no error";
        } catch (const ENoRecordError& e) {
            EXPECT_EQ(e.what(), c.error);
        } catch (const EMarshallingError& e) {
            EXPECT_EQ(e.what(), c.error);
        } catch (const EOSError& e) {
            EXPECT_EQ(e.Code(), kNteBadData);
            EXPECT_TRUE(std::string_view(e.what()).ends_with(c.error)) << e.what();
        }
    }
    EXPECT_THROW((void)OpenReplyEnvelope(good, u"another phrase"), EOSError);
}

// What the service refuses: no envelope at all (nullopt), or members that do not unseal (EOSError).
TEST(Envelope, RequestThatDoesNotOpen) {
    for (const std::string body : {"", "null", "[]", "{\"FunctionName\":{}}", "{\"BodyString\":\"QQ==\"}",
                                   "{\"FunctionName\":\"\",\"BodyString\":\"\"}"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(OpenRequestEnvelope(body, kPass).has_value());
    }
    const std::string good = SealRequestEnvelope(kFnClientIni, kBody, kPass);
    EXPECT_THROW((void)OpenRequestEnvelope(good, u"another phrase"), EOSError);
    EXPECT_THROW((void)OpenRequestEnvelope("{\"FunctionName\":\"!!!!\",\"BodyString\":\"\"}", kPass),
                 EOSError);
}

} // namespace
