#pragma once
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace frame {

/// Base of the project's exceptions: carries the stack trace of the place that threw.
class KolvraneError : public std::runtime_error {
public:
    explicit KolvraneError(const std::string& message);
    /// Looked up when asked for: most errors are handled without anyone reading where they
    /// came from.
    std::string trace() const;

private:
    std::vector<void*> m_frames;
};

/// A key that a table does not hold.
class LookupError : public KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// Readable name of an exception's dynamic type.
std::string exception_type_name(const std::exception& e);

/// Type, message and (for our own exceptions) the stack trace, for log records.
std::string describe_exception(const std::exception& e);

/// The same for the exception being handled; call only inside a catch block.
std::string describe_current_exception();

/// The message of a stored exception, for the user; empty for none.
std::string exception_message(std::exception_ptr error);

} // namespace frame
