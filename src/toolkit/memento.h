#pragma once
// Objects whose state is saved and restored as a plain value (usually a map that JSON or the
// storage can hold).
#include "frame/errors.h"

#include <nlohmann/json.hpp>

namespace toolkit {

/// A memento that cannot be applied.
class InvalidMemento : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

class MementoInterface {
public:
    virtual ~MementoInterface() = default;
    /// The object's state as a plain value.
    virtual nlohmann::ordered_json save_to_memento() const = 0;
    /// Applies a saved state; `manual` is true when a person caused the change, false for
    /// mechanical restores. Throws InvalidMemento for a value that cannot be applied.
    virtual void restore_from_memento(const nlohmann::ordered_json& memento, bool manual = false) = 0;
};

} // namespace toolkit
