// Prints the body of one sealed request, for load runs by hand (wrk posts it as it is):
//   qarn-hostile-envelope search KEYWORDS | startup | check-update VERSION
// The pass phrase comes from the settings (QARN_PASSPHRASE overrides the built-in one), as in the programs.

#include "DefineUnit.h"
#include "Envelope.h"
#include "Marshal.h"
#include "Settings.h"
#include "TextConv.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace qarn;
    if (argc < 2) {
        std::cerr << "usage: qarn-hostile-envelope search KEYWORDS | startup | check-update VERSION\n";
        return 1;
    }
    const std::string command = argv[1];
    std::u16string function;
    std::u16string json;
    if (command == "search" && argc >= 3) {
        TNyxQarnDesktopSearchRequest request;
        request.SearchString = Utf8ToUtf16(argv[2]);
        function = kFnSearch;
        json = ToJsonText(request);
    } else if (command == "startup") {
        function = kFnClientIni;
        json = ToJsonText(TNyxQarnDesktopClientIniRequest{});
    } else if (command == "check-update" && argc >= 3) {
        TNyxQarnDesktopCheckUpdateRequest request;
        request.NowVersion = std::atof(argv[2]);
        function = kFnCheckUpdate;
        json = ToJsonText(request);
    } else {
        std::cerr << "qarn-hostile-envelope: unknown request\n";
        return 1;
    }
    std::cout << SealRequestEnvelope(function, json, Settings::FromEnvironment().passphrase);
    return 0;
}
