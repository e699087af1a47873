// One call of the hub protocol on its way through the hub: made by the
// request step, carried through the device line, settled once.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ziduve::hub {

struct Method;

// What a credential may do (see the role table in methods.cpp).
enum class Role {
    Venda,          // the sale side of a checkout
    Administracao,  // everything
    Monitor,        // the hub's state pages only, no method
};

// "venda", "administracao", "monitor".
std::string_view role_name(Role role);

// A field of a request, checked and converted once: an Integer field's
// number, every field's text.
struct FieldValue {
    std::string text;
    long long number = 0;
};

// The checked fields of a call, by name.
class Fields {
public:
    void set(std::string name, FieldValue value) { values_.insert_or_assign(std::move(name), std::move(value)); }
    bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
    // The field's text / number; the field must be there (the method's rules
    // made sure of it).
    const std::string &text(std::string_view name) const { return values_.find(name)->second.text; }
    int integer(std::string_view name) const { return static_cast<int>(values_.find(name)->second.number); }
    const FieldValue *find(std::string_view name) const {
        auto it = values_.find(name);
        return it == values_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, FieldValue, std::less<>> values_;
};

// An idempotent call's key, given by the checkout, and a digest of what it
// asked; both empty for a call without a key (idempotency.h).
struct CallKey {
    std::string key;
    std::string fingerprint;
};

struct Call {
    int checkout = 0;
    Role role = Role::Venda;
    const Method *method = nullptr;
    Fields fields;
    std::string origin;  // the client's address, canonical
    CallKey key;         // journaled with the call
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
};

struct CallResult {
    enum class Status {
        Done,
        QueueFull,      // the queue was at its limit
        WaitedTooLong,  // not started within the waiting limit
        Stopping,       // the hub is stopping; the call was not made
        JournalFailed,  // the call could not be journaled; it was not made
        Internal,       // the hub failed around the call
    };
    Status status = Status::Done;
    int session = 0;            // the last attempt's: the one that answered
    std::vector<int> sessions;  // every attempt's, oldest first (more than one: busy resends)
    std::string reply;
    std::string code;  // the reply's result code, empty for a library text
    bool from_journal = false;
    bool recovered = false;  // the reply was lost and asked back from the device
};

}  // namespace ziduve::hub
