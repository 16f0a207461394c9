// Random file names through the desktop client's UrlEncode (the address its 迅雷云播 button opens) and back
// through the cloud-play page's reading of it. The client's escapes carry no length, so some addresses have
// more than one reading; this measures how often the exact link comes back, and prints it.
//
// The Chinese characters are drawn from GB 2312 level 1 (the 3755 most used) through iconv, so that the
// test's idea of a common character does not come from the code under test.

#include "PlayUrl.h"
#include "UrlEncode.h"

#include "TextConv.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qarn {
namespace {

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr int kNames = 20000;

std::vector<std::string> CommonHanzi() {
    std::vector<std::string> out;
    iconv_t cd = ::iconv_open("UTF-8", "GB2312");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return out;
    }
    for (int row = 0xB0; row <= 0xD7; ++row) {
        for (int cell = 0xA1; cell <= 0xFE; ++cell) {
            char in[2] = {static_cast<char>(row), static_cast<char>(cell)};
            char buf[8];
            char* inp = in;
            char* outp = buf;
            std::size_t inLeft = 2;
            std::size_t outLeft = sizeof buf;
            if (::iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<std::size_t>(-1)) {
                out.emplace_back(buf, static_cast<std::size_t>(outp - buf));
            }
        }
    }
    ::iconv_close(cd);
    return out;
}

class Names {
public:
    explicit Names(std::uint64_t seed) : rng_(seed), hanzi_(CommonHanzi()) {}

    bool Ready() const { return hanzi_.size() > 3000; }

    // Names as file names are written: Chinese and Latin words, numbers, separators, bracketed groups,
    // common punctuation, an extension.
    std::string Realistic() {
        static const std::vector<std::string> separators = {" ", ".", "_", "-", " ", "."};
        static const std::vector<std::string> punctuation = {"!",  ",",  "&", "'",  "+", "~", "@", "#", "：",
                                                             "，", "！", "·", "、", "…", "=", ";", "%", "$"};
        static const std::vector<std::pair<std::string, std::string>> brackets = {
            {"[", "]"}, {"(", ")"}, {"【", "】"}, {"《", "》"}, {"「", "」"}, {"{", "}"}};
        static const std::vector<std::string> extensions = {".mkv",  ".avi", ".mp4", ".rmvb", ".iso", ".mp3",
                                                            ".flac", ".rar", ".zip", ".txt",  ""};
        std::string name;
        const int parts = Uniform(1, 6);
        for (int p = 0; p < parts; ++p) {
            if (p > 0) {
                name += Pick(separators);
            }
            const int kind = Uniform(0, 9);
            if (kind < 4) {
                name += Chinese(Uniform(1, 5));
            } else if (kind < 6) {
                name += Latin(Uniform(1, 9));
            } else if (kind < 8) {
                name += Number();
            } else if (kind < 9) {
                const auto& [open, close] = Pick(brackets);
                name += open + Word() + close;
            } else {
                name += Word() + Pick(punctuation) + Word();
            }
        }
        return name + Pick(extensions);
    }

    // Each character drawn on its own: common Chinese characters, Latin letters, digits and punctuation in
    // any order (brackets need not match).
    std::string AnyOrder() {
        static const std::string ascii = "!#$%&'()+,-.;=@[]^_`{}~ ";
        static const std::vector<std::string> cjk = {"，", "。", "！", "：", "、", "【",
                                                     "】", "《", "》", "·",  "…"};
        std::string name;
        const int length = Uniform(1, 24);
        for (int i = 0; i < length; ++i) {
            const int kind = Uniform(0, 9);
            if (kind < 4) {
                name += Pick(hanzi_);
            } else if (kind < 6) {
                name += Letter();
            } else if (kind < 8) {
                name += static_cast<char>('0' + Uniform(0, 9));
            } else if (kind < 9) {
                name += ascii[static_cast<std::size_t>(Uniform(0, static_cast<int>(ascii.size()) - 1))];
            } else {
                name += Pick(cjk);
            }
        }
        // A name is never empty and never only spaces at its ends as the importer keeps it.
        return name == " " ? "x" : name;
    }

private:
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <typename T> const T& Pick(const std::vector<T>& list) {
        return list[static_cast<std::size_t>(Uniform(0, static_cast<int>(list.size()) - 1))];
    }
    char Letter() {
        const int k = Uniform(0, 51);
        return static_cast<char>(k < 26 ? 'a' + k : 'A' + k - 26);
    }
    std::string Chinese(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += Pick(hanzi_);
        }
        return out;
    }
    std::string Latin(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += Letter();
        }
        return out;
    }
    std::string Number() {
        static const std::vector<std::string> forms = {"2010", "1080p", "720P", "S01E02", "01",
                                                       "x264", "H265",  "4K",   "5.1",    "DTS",
                                                       "BD",   "HDTV",  "v2",   "CD1"};
        return Uniform(0, 1) == 0 ? Pick(forms) : std::to_string(Uniform(0, 99999));
    }
    std::string Word() {
        switch (Uniform(0, 2)) {
        case 0:
            return Chinese(Uniform(1, 4));
        case 1:
            return Latin(Uniform(1, 6));
        default:
            return Number();
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::string> hanzi_;
};

struct Tally {
    int names = 0;
    int read = 0;        // some well-formed link came back
    int exact = 0;       // the name came back exactly
    int sameAddress = 0; // what came back is written by the client the same way (a true collision)
    std::vector<std::string> missed;

    void Print(const char* what) const {
        std::printf("%-40s %d names: exact %d (%.2f%%), another name of the same address %d, "
                    "other %d, unreadable %d\n",
                    what, names, exact, 100.0 * exact / names, sameAddress, read - exact - sameAddress,
                    names - read);
        for (std::size_t i = 0; i < missed.size() && i < 8; ++i) {
            std::printf("    e.g. %s\n", missed[i].c_str());
        }
    }
};

// The address the client opens for a link, as its own UrlEncode makes it.
std::string ClientAddress(const std::string& link) {
    return UrlEncode(QString::fromStdString(link), true).toStdString();
}

template <typename Make> Tally RoundTrip(Make make) {
    Tally t;
    for (int i = 0; i < kNames; ++i) {
        const Ed2kLink link{make(), static_cast<std::uint64_t>(1 + i), kHash};
        const std::string text = FormatEd2kLink(link);
        const std::string address = ClientAddress(text);
        ++t.names;
        // The service's copy of the client's encoding writes the same bytes.
        EXPECT_EQ(ClientUrlEncode(text), address) << text;
        const auto reading = ReadPlayUrl(address);
        if (!reading) {
            t.missed.push_back("unreadable: " + link.name);
            continue;
        }
        ++t.read;
        EXPECT_EQ(reading->link.size, link.size);
        EXPECT_EQ(reading->link.hash, link.hash);
        if (reading->link.name == link.name) {
            ++t.exact;
        } else if (ClientAddress(FormatEd2kLink(reading->link)) == address) {
            ++t.sameAddress;
            t.missed.push_back(link.name + "  ->  " + reading->link.name);
        } else {
            t.missed.push_back("other: " + link.name + "  ->  " + reading->link.name);
        }
    }
    return t;
}

TEST(PlayUrlRoundTripTest, RealisticNamesComeBack) {
    Names names(20240601);
    ASSERT_TRUE(names.Ready()) << "iconv cannot read GB2312";
    const Tally t = RoundTrip([&names] { return names.Realistic(); });
    t.Print("names as files are named");
    EXPECT_EQ(t.read, t.names);
    // Whatever is read instead is a name the client writes the same way: no reading is ever invented.
    EXPECT_EQ(t.read - t.exact - t.sameAddress, 0);
    EXPECT_GE(t.exact * 1000, t.names * 995) << "fewer than 99.5% exact";
}

TEST(PlayUrlRoundTripTest, CharactersInAnyOrderComeBack) {
    Names names(42);
    ASSERT_TRUE(names.Ready());
    const Tally t = RoundTrip([&names] { return names.AnyOrder(); });
    t.Print("characters in any order");
    EXPECT_EQ(t.read, t.names);
    EXPECT_EQ(t.read - t.exact - t.sameAddress, 0);
    EXPECT_GE(t.exact * 100, t.names * 95) << "fewer than 95% exact";
}

// The pages' own links always come back exactly; the standard form of other encoders (upper-case hex, as
// encodeURIComponent writes it) is read by the rule, and measured.
TEST(PlayUrlRoundTripTest, ThePagesOwnFormIsExact) {
    Names names(7);
    ASSERT_TRUE(names.Ready());
    int standardExact = 0;
    const int count = kNames / 2;
    for (int i = 0; i < count; ++i) {
        const Ed2kLink link{i % 2 == 0 ? names.Realistic() : names.AnyOrder(), 1, kHash};
        const std::string text = FormatEd2kLink(link);
        const auto reading = ReadPlayUrl(PagePlayUrl(text));
        ASSERT_TRUE(reading) << link.name;
        EXPECT_EQ(reading->link.name, link.name);
        const auto standard = ReadPlayUrl(PercentEncodeUtf8(text));
        ASSERT_TRUE(standard) << link.name;
        standardExact += standard->link.name == link.name ? 1 : 0;
    }
    std::printf("%-40s %d names: exact %d (%.2f%%)\n", "standard form of other encoders", count,
                standardExact, 100.0 * standardExact / count);
}

} // namespace
} // namespace qarn
