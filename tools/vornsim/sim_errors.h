#pragma once
#include <stdexcept>
#include <string>

namespace vornsim {

/// The simulator cannot start or load its data: a clear message for its user.
class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vornsim
