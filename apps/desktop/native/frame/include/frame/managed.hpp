// Values managed by the application, one per type (T and const T are one
// type here): registered once, then reached by type from any thread that
// holds the application.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

namespace frame {

class Managed {
  public:
    // Registers `value` as the one T; false (and `value` dropped) when a T
    // is registered already: nothing registered is ever replaced.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::shared_ptr<void> held =
            std::const_pointer_cast<std::remove_const_t<T>>(std::move(value));
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(held)).second;
    }

    // The registered T, or null.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The registered T; asking for one that is not registered is a
    // programming error and ends the process.
    template <class T>
    std::shared_ptr<T> get() const {
        auto value = try_get<T>();
        if (!value) {
            std::fprintf(stderr,
                         "Tavrine Download: a managed value was used before it was registered\n");
            std::abort();
        }
        return value;
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace frame
