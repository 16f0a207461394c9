#pragma once

// A small late-bound automation layer: create an object by ProgID and call its methods by name with typed
// arguments. On Windows it is COM (IDispatch). Elsewhere a ProgID maps to a provider registered here; the
// download manager's ProgID maps to a hand-off of ed2k links to the desktop's ed2k download manager.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace qarn {

inline constexpr char16_t kThunderProgId[] = u"ThunderAgent.Agent.1";

// Any failure of the layer: an object that cannot be created or a call that the object refuses.
class EOleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text passed by reference: the callee may write back into it.
struct OleTextRef {
    std::u16string* text = nullptr;
};

// One argument of a late-bound call: a text (BSTR), a text by reference (BSTR by reference), a 1-byte
// signed integer (VT_I1) or a 4-byte signed integer (VT_I4).
using OleArg = std::variant<std::u16string, OleTextRef, std::int8_t, std::int32_t>;

class IAutomationObject {
public:
    virtual ~IAutomationObject() = default;
    // Looks the name up on the object and calls it as a method with the arguments in order; no result is
    // read. Throws EOleError when the object lacks the name or refuses the call.
    virtual void Invoke(const std::u16string& name, std::span<OleArg> args) = 0;
};

using AutomationFactory = std::function<std::unique_ptr<IAutomationObject>()>;

// Where the ed2k hand-off looks for its tools: the directories searched for aMule's "ed2k" tool, then for
// "gio". Unset means the directories of PATH. A tool is started without waiting for it; a tool that cannot
// be started, ends with a failure or runs past timeoutMs (it is then stopped) is reported once that is known,
// through `report` with the error's text (unset: the application's default error report).
struct Ed2kHandOffOptions {
    std::optional<std::vector<std::string>> searchPath;
    int timeoutMs = 15000;
    std::function<void(const std::string& message)> report = nullptr;
};

// The first executable file called `name` in `dirs` (absolute path), or empty.
std::string FindExecutable(const std::string& name, const std::vector<std::string>& dirs);
// The directories of the PATH environment variable.
std::vector<std::string> PathDirectories();

// Creates automation objects. Providers registered with Register() take precedence over the platform's.
class TAutomationHost final {
public:
    TAutomationHost() = default;
    explicit TAutomationHost(Ed2kHandOffOptions handOff) : handOff_(std::move(handOff)) {}

    void Register(const std::u16string& progId, AutomationFactory factory);
    void Unregister(const std::u16string& progId) { registered_.erase(progId); }
    void SetEd2kHandOffOptions(Ed2kHandOffOptions options) { handOff_ = std::move(options); }

    // Throws EOleError "<description>, ProgID: \"<progId>\"" when no object can be made.
    std::unique_ptr<IAutomationObject> CreateOleObject(const std::u16string& progId) const;

private:
    std::map<std::u16string, AutomationFactory> registered_;
    Ed2kHandOffOptions handOff_;
};

} // namespace qarn
