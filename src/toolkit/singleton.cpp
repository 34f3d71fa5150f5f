#include "toolkit/singleton.h"

#include <map>

namespace toolkit::detail {

SingletonSlot& singleton_slot(std::type_index type) {
    static auto* table_mutex = new std::mutex;
    // Never destroyed: instances live until the process ends.
    static auto* table = new std::map<std::type_index, std::unique_ptr<SingletonSlot>>;
    std::lock_guard lock(*table_mutex);
    auto& slot = (*table)[type];
    if (!slot)
        slot = std::make_unique<SingletonSlot>();
    return *slot;
}

} // namespace toolkit::detail
