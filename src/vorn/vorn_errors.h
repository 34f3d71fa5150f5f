#pragma once
// Errors of the online-service client. Requests complete their futures with these; callers
// tell them apart by type (an HTTP status, a transport failure, an unreadable answer).
#include "frame/errors.h"

#include <string>

namespace vorn {

/// Base of the client's errors.
class VornException : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// An operation that needs a logged-in user.
class VornNotLoggedInException : public VornException {
public:
    using VornException::VornException;
};

/// The service answered with a status outside 200..299 that was not a followed redirect.
class VornHttpError : public VornException {
public:
    VornHttpError(long code, const std::string& reason, const std::string& url);
    long code() const { return m_code; }

private:
    long m_code;
};

/// No answer: name resolution, refused connection, time-out, TLS failure, broken transfer.
class VornNetworkError : public VornException {
public:
    VornNetworkError(const std::string& message, bool timed_out)
        : VornException(message), m_timed_out(timed_out) {}
    bool timed_out() const { return m_timed_out; }

private:
    bool m_timed_out;
};

/// The answer is not JSON (or not UTF-8).
class VornJsonError : public VornException {
public:
    using VornException::VornException;
};

/// A blocking call waited longer than its limit for an answer.
class VornTimeout : public VornException {
public:
    using VornException::VornException;
};

/// The requester was shut down and takes no more requests.
class VornShutDown : public VornException {
public:
    using VornException::VornException;
};

/// A value the record or an answer should hold is absent (a token, an answer field).
class VornMissingKey : public frame::LookupError {
public:
    using LookupError::LookupError;
};

} // namespace vorn
