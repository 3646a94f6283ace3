// SPDX-License-Identifier: MIT
// One process-wide observer of an internal event: a function and its context that the tools install and the
// library tells.
#ifndef KOVA_SRC_OBSERVER_SLOT_H
#define KOVA_SRC_OBSERVER_SLOT_H

#include <mutex>
#include <utility>

namespace kova {

// Observer is a plain function pointer taking the event's arguments and then
// the context. Setting and telling may happen on any thread; the observer is
// called outside the slot's lock, so that it may replace itself.
template <typename Observer>
class ObserverSlot {
public:
    void Set(Observer observer, void *context) {
        std::lock_guard<std::mutex> lock(mutex_);
        observer_ = observer;
        context_ = context;
    }

    // The observer and its context as they are now; the observer is nullptr
    // when none is installed (so that a caller can skip making the event).
    std::pair<Observer, void *> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {observer_, context_};
    }

    template <typename... Arguments>
    void Tell(Arguments &&...arguments) {
        const auto [observer, context] = Get();
        if (observer != nullptr) {
            observer(std::forward<Arguments>(arguments)..., context);
        }
    }

private:
    std::mutex mutex_;
    Observer observer_ = nullptr;
    void *context_ = nullptr;
};

}  // namespace kova

#endif  // KOVA_SRC_OBSERVER_SLOT_H
