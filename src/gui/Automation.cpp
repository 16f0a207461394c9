#include "Automation.h"

#include "QarnApplication.h"

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifdef _WIN32
// windows.h comes first: the OLE headers build on it.
#include <windows.h>

#include <oleauto.h>
#else
#include <unistd.h>
#endif

namespace qarn {

namespace {

std::string Narrow(const std::u16string& text) {
    return QString::fromStdU16String(text).toStdString();
}

// Marked noreturn so that CreateOleObject() may end with this call and need no return value after
// it.
[[noreturn]] void ThrowCreateError(const std::string& description, const std::u16string& progId) {
    throw EOleError(description + ", ProgID: \"" + Narrow(progId) + "\"");
}

[[noreturn]] void ThrowCallError(const std::string& description, const std::u16string& name) {
    throw EOleError(description + ", method: \"" + Narrow(name) + "\"");
}

#ifndef _WIN32

// Hands links to the desktop's ed2k download manager: aMule's "ed2k" tool when installed, else "gio open"
// (for ed2k:// links only; xdg-open rejects the scheme). AddTask queues a link, CommitTasks hands every
// queued link on, each with a process of its own started from an argument vector (never a shell).
class TEd2kHandOffObject final : public IAutomationObject {
public:
    enum class Tool { Ed2k, Gio };

    TEd2kHandOffObject(std::string program, Tool tool, Ed2kHandOffOptions options)
        : program_(std::move(program)), tool_(tool), options_(std::move(options)) {}

    // Method names are matched exactly, including case. Errors in the call itself are thrown from
    // here; what happens to a started tool is not.
    void Invoke(const std::u16string& name, std::span<OleArg> args) override {
        if (name == u"AddTask")
            AddTask(name, args);
        else if (name == u"CommitTasks")
            CommitTasks(name, args);
        else
            ThrowCallError("Unknown name.", name);
    }

private:
    // Expects the full eight-argument form of the call but uses only the first argument, the link,
    // given by value or by reference. A reference without a text counts as a type mismatch.
    // Nothing is started yet.
    void AddTask(const std::u16string& name, std::span<OleArg> args) {
        if (args.size() != 8)
            ThrowCallError("Invalid number of parameters.", name);
        std::u16string link;
        if (const auto* ref = std::get_if<OleTextRef>(&args[0]); ref && ref->text)
            link = *ref->text;
        else if (const auto* text = std::get_if<std::u16string>(&args[0]))
            link = *text;
        else
            ThrowCallError("Type mismatch.", name);

        // The link comes from the search service: it must not be read as an option of the tool.
        if (link.starts_with(u"-"))
            ThrowCallError("The ed2k download manager cannot take this link", name);
        // "gio open" would open other kinds of address or file as well, so the scheme is required
        // for it. The comparison is case-sensitive.
        if (tool_ == Tool::Gio && !link.starts_with(u"ed2k://"))
            ThrowCallError("No ed2k download manager can take this link", name);
        queued_.push_back(std::move(link));
    }

    void CommitTasks(const std::u16string& name, std::span<OleArg> args) {
        if (!args.empty())
            ThrowCallError("Invalid number of parameters.", name);
        // The queue is emptied before the first process starts, so a second CommitTasks does not
        // hand over the same links again.
        auto links = std::move(queued_);
        queued_.clear();
        for (const auto& link : links)
            HandOff(name, QString::fromStdU16String(link));
    }

    // Starts the tool and returns at once: the window never waits for it. What becomes of it is reported
    // when it is known.
    void HandOff(const std::u16string& name, const QString& link) const {
        // Each entry reaches the tool as one argument, so spaces or quotes in a link need no
        // escaping.
        QStringList arguments;
        if (tool_ == Tool::Gio)
            arguments << QStringLiteral("open");
        arguments << link;

        // Holds copies of the callback and the name, not `this`: the process may outlive the
        // automation object that started it.
        const auto report = [report = options_.report, name](const std::string& description) {
            const std::string message = description + ", method: \"" + Narrow(name) + "\"";
            if (report)
                report(message);
            else
                QarnApplication::ShowException(QString::fromStdString(message));
        };

        // Owned by the application until it has ended (a tool still running when the program ends is
        // stopped).
        auto* process = new QProcess(QCoreApplication::instance());
        // Puts the tool's error output into the same stream, so that readAll() below can quote it
        // in the message.
        process->setProcessChannelMode(QProcess::MergedChannels);
        // A child of the process object, so it is deleted along with it.
        auto* limit = new QTimer(process);
        limit->setSingleShot(true);
        // Each outcome is reported once; nothing of the process is heard of afterwards.
        const auto settle = [process, limit] {
            limit->stop();
            process->disconnect();
            process->deleteLater();
        };
        // Copied for the same reason as the callback: the handlers may run after this object is
        // gone.
        const std::string program = program_;
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [report, settle, program](QProcess::ProcessError error) {
                             // Only a failed start is handled here, as finished() does not follow
                             // it. After a crash finished() does arrive, and the handler below
                             // reports it.
                             if (error != QProcess::FailedToStart)
                                 return;
                             settle();
                             report("The ed2k download manager could not be started (" + program + ")");
                         });
        QObject::connect(process, &QProcess::finished, process,
                         [process, report, settle, program](int exitCode, QProcess::ExitStatus status) {
                             settle();
                             // Success is silent. A crash goes on to the report even when its exit
                             // code is 0.
                             if (status == QProcess::NormalExit && exitCode == 0)
                                 return;
                             // Still readable after settle(), since deleteLater() waits for the
                             // event loop.
                             const QString output = QString::fromLocal8Bit(process->readAll()).trimmed();
                             report("The ed2k download manager refused the link (" + program + " exit code " +
                                    std::to_string(exitCode) + ": " + output.toStdString() + ")");
                         });
        QObject::connect(limit, &QTimer::timeout, process, [process, report, settle, program] {
            settle();
            // Killing comes after settle(), so the finished() it causes is no longer heard and the
            // timeout is the only report.
            process->kill();
            report("The ed2k download manager did not answer (" + program + ")");
        });
        // The timer and the handlers are in place before start(), so that even an immediate
        // failure to start is caught and stops the timer.
        limit->start(options_.timeoutMs);
        process->start(QString::fromStdString(program_), arguments, QIODevice::ReadOnly);
    }

    std::string program_;
    Tool tool_;
    Ed2kHandOffOptions options_;
    // Links accepted by AddTask(), in order, waiting for CommitTasks().
    std::vector<std::u16string> queued_;
};

#else // _WIN32

std::string Utf8(const std::wstring& text) {
    return QString::fromStdWString(text).toStdString();
}

// Gives the system's text for an error code, without its trailing line break so that more can be
// appended on the same line. When the system has no text, the code is written in decimal:
// 0x80004005 becomes "OLE error 2147500037".
std::string SystemDescription(HRESULT hr) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
    // FormatMessageW allocated this buffer itself, and LocalFree is the matching release.
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty())
        return "OLE error " + std::to_string(static_cast<unsigned long>(hr));
    return Utf8(text);
}

// A COM object driven through IDispatch.
class TComObject final : public IAutomationObject {
public:
    // Takes over the caller's reference without AddRef; the destructor gives it back.
    explicit TComObject(IDispatch* dispatch) : dispatch_(dispatch) {}
    ~TComObject() override {
        if (dispatch_)
            dispatch_->Release();
    }
    // A copy would release the same reference twice.
    TComObject(const TComObject&) = delete;
    TComObject& operator=(const TComObject&) = delete;

    // Looks up the method's id by name, packs the arguments into variants, calls, copies
    // by-reference texts back and frees every string before any error from the call is thrown.
    void Invoke(const std::u16string& name, std::span<OleArg> args) override {
        std::wstring wname(name.begin(), name.end());
        LPOLESTR names[] = {wname.data()};
        DISPID id = 0;
        HRESULT hr = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr))
            ThrowCallError(SystemDescription(hr), name);

        // IDispatch takes its arguments last first.
        std::vector<VARIANTARG> variants(args.size());
        // Sized in full beforehand, because the variants hold the addresses of its elements during
        // the call.
        std::vector<BSTR> byRef(args.size(), nullptr);
        for (std::size_t i = 0; i < args.size(); ++i) {
            // With three arguments, args[0] goes to variants[2] and args[2] to variants[0].
            VARIANTARG& v = variants[args.size() - 1 - i];
            VariantInit(&v);
            if (auto* text = std::get_if<std::u16string>(&args[i])) {
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text->data()),
                                              static_cast<UINT>(text->size()));
            } else if (auto* ref = std::get_if<OleTextRef>(&args[i])) {
                byRef[i] = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(ref->text->data()),
                                             static_cast<UINT>(ref->text->size()));
                v.vt = VT_BSTR | VT_BYREF;
                v.pbstrVal = &byRef[i];
            } else if (auto* i1 = std::get_if<std::int8_t>(&args[i])) {
                v.vt = VT_I1;
                v.cVal = static_cast<CHAR>(*i1);
            } else if (auto* i4 = std::get_if<std::int32_t>(&args[i])) {
                v.vt = VT_I4;
                v.lVal = *i4;
            }
        }
        // No named arguments are passed, and the null result pointer in the call below means a
        // return value is not asked for.
        DISPPARAMS params{variants.data(), nullptr, static_cast<UINT>(variants.size()), 0};
        EXCEPINFO info{};
        hr = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, &info,
                               nullptr);

        for (std::size_t i = 0; i < args.size(); ++i) {
            if (auto* ref = std::get_if<OleTextRef>(&args[i]); ref && byRef[i]) {
                // The called method may have replaced the string, so the current one is read back
                // and freed. This happens even when the call failed.
                ref->text->assign(reinterpret_cast<const char16_t*>(byRef[i]), SysStringLen(byRef[i]));
                SysFreeString(byRef[i]);
            }
            // An exact match on VT_BSTR leaves out the by-reference variants, whose strings were
            // freed just above.
            if (variants[args.size() - 1 - i].vt == VT_BSTR)
                SysFreeString(variants[args.size() - 1 - i].bstrVal);
        }
        if (FAILED(hr)) {
            std::string description = SystemDescription(hr);
            // On DISP_E_EXCEPTION the object may supply its own description, which says more than
            // the system's general text.
            if (hr == DISP_E_EXCEPTION && info.bstrDescription)
                description = Utf8(std::wstring(info.bstrDescription, SysStringLen(info.bstrDescription)));
            // The caller owns these three strings and must free them before the throw;
            // SysFreeString accepts null.
            SysFreeString(info.bstrSource);
            SysFreeString(info.bstrDescription);
            SysFreeString(info.bstrHelpFile);
            ThrowCallError(description, name);
        }
    }

private:
    IDispatch* dispatch_ = nullptr;
};

#endif

} // namespace

// Splits PATH at colons and keeps the order. Empty entries are dropped, so "/usr/bin::/bin" gives
// two directories and the current directory is not searched on their account.
std::vector<std::string> PathDirectories() {
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    if (!path)
        return dirs;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty())
            dirs.emplace_back(dir);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return dirs;
}

// Returns the absolute path of the first match in directory order, or an empty string. File system
// errors go into `ec` and merely skip that directory instead of throwing.
std::string FindExecutable(const std::string& name, const std::vector<std::string>& dirs) {
    for (const auto& dir : dirs) {
        std::error_code ec;
        const auto candidate = std::filesystem::absolute(std::filesystem::path(dir) / name, ec);
        if (ec || !std::filesystem::is_regular_file(candidate, ec))
            continue;
#ifndef _WIN32
        // A regular file without execute permission for this user is passed over, so a later
        // directory can still supply the tool.
        if (::access(candidate.c_str(), X_OK) != 0)
            continue;
#endif
        return candidate.string();
    }
    return {};
}

// Registering the same ProgID again replaces the earlier factory.
void TAutomationHost::Register(const std::u16string& progId, AutomationFactory factory) {
    registered_[progId] = std::move(factory);
}

// A registered factory wins over whatever the platform offers under the same ProgID. If it returns
// null, creation fails at once and the platform is not tried.
std::unique_ptr<IAutomationObject> TAutomationHost::CreateOleObject(const std::u16string& progId) const {
    if (const auto it = registered_.find(progId); it != registered_.end()) {
        auto object = it->second();
        if (!object)
            ThrowCreateError("Class not registered", progId);
        return object;
    }

#ifdef _WIN32
    const std::wstring wide(progId.begin(), progId.end());
    CLSID clsid{};
    // COM must already be initialised on the calling thread for this and the creation below.
    HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
    if (FAILED(hr))
        ThrowCreateError(SystemDescription(hr), progId);
    IDispatch* dispatch = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr))
        ThrowCreateError(SystemDescription(hr), progId);
    // The reference obtained above passes to the new object, which releases it.
    return std::make_unique<TComObject>(dispatch);
#else
    if (progId == kThunderProgId) {
        // A search path set in the options replaces PATH entirely. All directories are searched
        // for "ed2k" before "gio" is considered, so "ed2k" wins even from a later directory.
        const auto dirs = handOff_.searchPath ? *handOff_.searchPath : PathDirectories();
        if (auto ed2k = FindExecutable("ed2k", dirs); !ed2k.empty())
            return std::make_unique<TEd2kHandOffObject>(std::move(ed2k), TEd2kHandOffObject::Tool::Ed2k,
                                                        handOff_);
        if (auto gio = FindExecutable("gio", dirs); !gio.empty())
            return std::make_unique<TEd2kHandOffObject>(std::move(gio), TEd2kHandOffObject::Tool::Gio,
                                                        handOff_);
    }
    ThrowCreateError("Invalid class string", progId);
#endif
}

} // namespace qarn
