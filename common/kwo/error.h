#pragma once
// The one error type of the plug-in: a message with a chain of context.
//
//   Result<Image> load(const Path& p) {
//       auto bytes = read_file(p);
//       if (!bytes) return fail_with(bytes.error(), "loading %s", p.c_str());
//       ...
//   }
//
// display() joins the chain outermost first: "loading a.rom: file not found".
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "kwo/printf_format.h"
#include "kwo/strfmt.h"

namespace kwo {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The innermost cause, as first reported.
    const std::string& message() const { return message_; }
    // Context added on the way out, innermost first.
    const std::vector<std::string>& context() const { return context_; }

    Error& add_context(std::string what) & {
        context_.push_back(std::move(what));
        return *this;
    }
    Error&& add_context(std::string what) && {
        context_.push_back(std::move(what));
        return std::move(*this);
    }

    // "outer: inner: message"
    std::string display() const;

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> context_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A new failure with a formatted message.
std::unexpected<Error> fail(const char* fmt, ...) KWO_PRINTF_FORMAT(1, 2);
// An existing failure with one more level of context.
std::unexpected<Error> fail_with(Error e, const char* fmt, ...) KWO_PRINTF_FORMAT(2, 3);

}  // namespace kwo
