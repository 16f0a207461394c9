#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qarn {

// The envelope of every exchange. Both fields travel sealed (see Crypto.h).
struct TRequestObject {
    std::u16string FunctionName;
    std::u16string BodyString;
};

struct TResponseObject {
    std::u16string FunctionName;
    std::u16string BodyString;
};

struct TNyxBusinessBaseRequest {
    bool NeedAccessToken = false;
    std::u16string AccessToken;
};

struct TNyxBusinessBaseResponse {
    std::int32_t Result = 0;
    std::u16string ResultMessage;
};

// What a request thread hands its receiver: I = 1 reply text, 2 failure text; S the text; O unused (null).
struct TThreadMessageData {
    std::int32_t I = 0;
    std::u16string S;
    std::shared_ptr<void> O;
};

inline constexpr std::int32_t kResultReply = 1;
inline constexpr std::int32_t kResultFailure = 2;

} // namespace qarn
