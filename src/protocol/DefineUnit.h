#pragma once

#include "BaseDefineUnit.h"

#include <memory>
#include <string>
#include <vector>

namespace qarn {

inline constexpr char16_t kFnClientIni[] = u"Nyx.Qarn.Desktop.ClientIni";
inline constexpr char16_t kFnSearch[] = u"Nyx.Qarn.Desktop.Search";
inline constexpr char16_t kFnCheckUpdate[] = u"Nyx.Qarn.Desktop.CheckUpdate";

// One search hit. Hits outlive the reply that brought them (the rows keep them), so replies hold them by
// shared_ptr; an empty pointer is an absent hit (a JSON null element).
struct TNyxQarnDesktopSearchResultInfo {
    std::u16string ID;
    std::u16string Title;
    std::u16string Size;
    std::u16string EXT;
    std::u16string ED2K;
    std::u16string SubTitle;
};
using SearchHit = std::shared_ptr<TNyxQarnDesktopSearchResultInfo>;

struct TNyxQarnDesktopClientIniRequest : TNyxBusinessBaseRequest {};

struct TNyxQarnDesktopClientIniResponse : TNyxBusinessBaseResponse {
    std::vector<std::u16string> Hotwords;
    std::vector<std::u16string> AVList;
    std::vector<std::u16string> MovieList;
};

struct TNyxQarnDesktopSearchRequest : TNyxBusinessBaseRequest {
    std::u16string SearchString;
};

struct TNyxQarnDesktopSearchResponse : TNyxBusinessBaseResponse {
    std::vector<SearchHit> SearchResult;
    std::u16string SearchString;
};

struct TNyxQarnDesktopCheckUpdateRequest : TNyxBusinessBaseRequest {
    double NowVersion = 0.0;
};

struct TNyxQarnDesktopCheckUpdateResponse : TNyxBusinessBaseResponse {
    bool NeedUpdate = false;
    std::u16string DownloadURL;
};

} // namespace qarn
