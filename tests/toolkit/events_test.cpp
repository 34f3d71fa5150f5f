/*
 * Checks how callback lists, observers and singletons behave at their edges: order, duplicates,
 * changes made during a call, exceptions and destroyed objects. Many tests let callbacks append to
 * a list and compare it with the expected order, so one comparison covers who was called, how
 * often and when. The free callbacks share g_calls, which fire() clears before it calls the list.
 * Failures inside callbacks and observers do not reach the caller, so they are looked for in the
 * captured log. Intervals are measured with a clock that the test sets by hand.
 */
#include "toolkit/callback_list.h"
#include "toolkit/observable.h"
#include "toolkit/singleton.h"
#include "toolkit_support.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace toolkit;

namespace {

// The base class captures the log, and count() tells how many entries of a level contain a text.
class Events : public toolkit_test::LogCapture {};

// Global because plain functions cannot capture anything. Only fire() empties it.
std::vector<std::string> g_calls;
void cb_a(int) {
    g_calls.push_back("A");
}
void cb_b(int) {
    g_calls.push_back("B");
}
void cb_c(int) {
    g_calls.push_back("C");
}

// Returns the names in the order of this one call, as a copy that the next call does not change.
std::vector<std::string> fire(CallbackList<void(int)>& list) {
    g_calls.clear();
    list.call(0);
    return g_calls;
}

using Names = std::vector<std::string>;

} // namespace

// Higher priority runs first and equal priorities run in the order they got there. Connecting a
// known function again moves it behind its new equals, but only when the priority really changes.
TEST_F(Events, PriorityOrderIsStableAndReconnectingOnlyChangesThePriority) {
    CallbackList<void(int)> list;
    list.connect(cb_a, PRIORITY_NORMAL);
    list.connect(cb_b, PRIORITY_HIGHEST);
    list.connect(cb_c, PRIORITY_NORMAL);
    EXPECT_EQ(fire(list), (Names{"B", "A", "C"}));
    list.connect(cb_a, PRIORITY_HIGHEST); // now ties with B and goes behind it
    EXPECT_EQ(fire(list), (Names{"B", "A", "C"}));
    list.connect(cb_c, PRIORITY_LOWEST);
    EXPECT_EQ(fire(list), (Names{"B", "A", "C"}));
    list.connect(cb_b, PRIORITY_LOWEST); // now ties with C and goes behind it
    EXPECT_EQ(fire(list), (Names{"A", "C", "B"}));
    list.connect(cb_a, PRIORITY_LOWEST);
    list.connect(cb_c, PRIORITY_LOWEST); // unchanged priority: keeps its place
    EXPECT_EQ(fire(list), (Names{"C", "B", "A"}));
    // Eight connects of three functions leave three entries.
    EXPECT_EQ(list.size(), 3u);
}

TEST_F(Events, MethodsAreIdentifiedByObjectAndFunctionObjectsByTheirId) {
    struct Listener {
        std::string name;
        // Both listeners use the same method, so only the object can tell their entries apart.
        void on(int) { g_calls.push_back(name); }
    };
    Listener x{"x"}, y{"y"};
    CallbackList<void(int)> list;
    list.connect(&x, &Listener::on);
    list.connect(&y, &Listener::on);
    list.connect(&x, &Listener::on); // same object and method: still one entry
    // A lambda cannot be named again later, so the returned id is the only way to change or remove
    // its entry.
    auto id = list.connect([](int) { g_calls.push_back("lambda"); }, PRIORITY_LOWEST);
    list.connect([](int) { g_calls.push_back("lambda2"); }, PRIORITY_LOWEST);
    EXPECT_EQ(fire(list), (Names{"x", "y", "lambda", "lambda2"}));

    list.set_priority(id, PRIORITY_HIGHEST);
    list.disconnect(&y, &Listener::on);
    EXPECT_EQ(fire(list), (Names{"lambda", "x", "lambda2"}));
    // The entry is already gone. Removing it twice is an error and not silently accepted.
    EXPECT_THROW(list.disconnect(&y, &Listener::on), frame::LookupError);
    list.disconnect_all();
    EXPECT_FALSE(list.is_connected());
    // The id went out of use with disconnect_all.
    EXPECT_THROW(list.set_priority(id, 1), frame::LookupError);
}

TEST_F(Events, HeadArgumentsComeFirst) {
    struct Widget {};
    Widget w;
    // The argument types after the signature are bound when the list is made. call() takes only
    // the string, and each callback gets the widget in front of it.
    CallbackList<void(const std::string&), Widget*> clicked{&w};
    Widget* seen = nullptr;
    std::string arg;
    clicked.connect([&](Widget* who, const std::string& x) {
        seen = who;
        arg = x;
    });
    clicked.call("X");
    EXPECT_EQ(seen, &w);
    EXPECT_EQ(arg, "X");
}

TEST_F(Events, FailingCallbackIsLoggedAndTheRestStillRun) {
    CallbackList<void(int)> list;
    int later = 0;
    // The highest priority makes the failing callback run first. Otherwise the second would
    // already have run and would prove nothing.
    list.connect([](int) { throw frame::KolvraneError("callback boom"); }, PRIORITY_HIGHEST);
    list.connect([&](int v) { later = v; });
    EXPECT_NO_THROW(list.call(9));
    EXPECT_EQ(later, 9);
    EXPECT_EQ(count('E', "callback boom"), 1);
}

TEST_F(Events, SuppressedListCallsNothing) {
    CallbackList<void(int)> list;
    int calls = 0;
    list.connect([&](int) { ++calls; });
    // Suppressing keeps the connections, so the callback works again afterwards without a new
    // connect.
    list.suppress(true);
    list.call(1);
    EXPECT_EQ(calls, 0);
    list.suppress(false);
    list.call(1);
    EXPECT_EQ(calls, 1);
}

TEST_F(Events, ConnectAndDisconnectDuringACallTakeEffectOnTheNextCall) {
    CallbackList<void()> list;
    Names calls;
    // Declared before the first callback, which captures it by reference, and filled in only after
    // the second connect. It is set by the time the list is called.
    CallbackId second;
    bool changed = false;
    list.connect([&] {
        calls.push_back("first");
        // Makes the change happen once. In the next call the id would no longer be connected and a
        // further "new" would be added.
        if (!changed) {
            changed = true;
            list.disconnect(second);
            list.connect([&] { calls.push_back("new"); });
        }
    });
    second = list.connect([&] { calls.push_back("second"); });
    list.call();
    // The running call still goes through the entries it started with: the removed one runs and
    // the new one does not.
    EXPECT_EQ(calls, (Names{"first", "second"}));
    calls.clear();
    list.call();
    EXPECT_EQ(calls, (Names{"first", "new"}));
}

TEST_F(Events, DestroyedQObjectIsSkipped) {
    struct Target : QObject {
        // The counter lies outside the object so that it can still be read after the object is
        // deleted.
        int* hits;
        explicit Target(int* h) : hits(h) {}
        void on() { ++*hits; }
    };
    int hits = 0;
    auto* target = new Target(&hits);
    CallbackList<void()> list;
    list.connect(target, &Target::on);
    list.call();
    // The entry is not disconnected first. The list has to notice by itself that the object is
    // gone.
    delete target;
    list.call();
    EXPECT_EQ(hits, 1);
    // Skipping a destroyed object is normal and is not logged as an error.
    EXPECT_EQ(count('E'), 0);
}

namespace {
struct Recorder : Observer<int> {
    std::vector<int> seen;
    void _observer_update(Observable<int>&, int v) override { seen.push_back(v); }
};
struct Thrower : Observer<int> {
    void _observer_update(Observable<int>&, int) override { throw std::runtime_error("observer boom"); }
};
} // namespace

TEST_F(Events, ObserversAreNotifiedOncePerChange) {
    Observable<int> subject;
    Recorder a, b;
    Thrower bad;
    // Added first, so its exception comes before the other observers have been notified.
    subject.add_observer(&bad);
    subject.add_observer(&a);
    subject.add_observer(&a);
    subject.add_observer(&b);
    // Three and not four, because the second add of the same observer has no effect.
    EXPECT_EQ(subject.count_observers(), 3u);

    subject.notify_observers(1); // not changed: nobody
    subject.set_changed();
    subject.notify_observers(2);
    subject.notify_observers(3); // the change was consumed
    EXPECT_EQ(a.seen, std::vector<int>{2});
    EXPECT_EQ(b.seen, std::vector<int>{2});
    EXPECT_FALSE(subject.has_changed());
    // Logged once because only one of the three notifications went out.
    EXPECT_EQ(count('E', "observer boom"), 1);

    EXPECT_TRUE(subject.delete_observer(&b));
    // The result tells whether the observer was registered; removing an unknown one does no harm.
    EXPECT_FALSE(subject.delete_observer(&b));
    subject.delete_observers();
    EXPECT_EQ(subject.count_observers(), 0u);
}

TEST_F(Events, ObserverMayRemoveItselfWhileNotified) {
    struct Leaver : Observer<int> {
        int calls = 0;
        void _observer_update(Observable<int>& from, int) override {
            ++calls;
            from.delete_observer(this);
        }
    };
    Observable<int> subject;
    Leaver leaver;
    Recorder other;
    // The observer that leaves stands in front of the other, so a list that shifts during the loop
    // would skip the second one.
    subject.add_observer(&leaver);
    subject.add_observer(&other);
    for (int n = 0; n < 2; ++n) {
        subject.set_changed();
        subject.notify_observers(n);
    }
    EXPECT_EQ(leaver.calls, 1);
    // Round 0 reaches both, round 1 only the one that stayed.
    EXPECT_EQ(other.seen, (std::vector<int>{0, 1}));
}

TEST_F(Events, IntervalObserverIsNotNotifiedAgainWithinItsInterval) {
    // The observable reads the time through the lambda, so setting this variable moves the clock
    // without waiting.
    double now = 5.0;
    IntervalObservable<int> subject([&] { return now; });
    Recorder limited, free;
    subject.add_observer(&limited, 10);
    subject.add_observer(&free);
    auto notify = [&](int v) {
        subject.set_changed();
        subject.notify_observers(v);
    };
    notify(1); // first notification always passes
    now = 14.9;
    notify(2);
    now = 15.0; // exactly the interval: not yet "more than" it
    notify(3);
    now = 15.1;
    notify(4);
    // The notifications at 14.9 and 15.0 are dropped, not delivered later. They do not restart the
    // interval either: 15.1 is measured from 5.0, which makes 10.1.
    EXPECT_EQ(limited.seen, (std::vector<int>{1, 4}));
    EXPECT_EQ(free.seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(Events, SubclassMayLiftTheIntervalRuleForANotification) {
    struct Urgent : IntervalObservable<int> {
        using IntervalObservable::IntervalObservable;
        // Negative values pass at once, others keep to the interval.
        bool interval_rule_applies(const int& v) const override { return v >= 0; }
    };
    double now = 100;
    Urgent subject([&] { return now; });
    Recorder r;
    subject.add_observer(&r, 60);
    for (int v : {1, 2, -3}) {
        subject.set_changed();
        subject.notify_observers(v);
    }
    // The clock stands still, so 2 falls within the 60 seconds and is dropped, while -3 passes.
    EXPECT_EQ(r.seen, (std::vector<int>{1, -3}));
}

namespace {
struct Counted : Singleton<Counted> {
    // Counts constructions. Atomic because a faulty singleton could construct on several threads
    // at once.
    static inline std::atomic<int> made{0};
    int value;
    explicit Counted(int v = 0) : value(v) {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // widen the race window
    }
};
struct CountedChild : Counted {
    explicit CountedChild(int v) : Counted(v) {}
};
struct Window : QObject, QtSingleton<Window> {
    int value;
    explicit Window(int v) : value(v) {}
};
} // namespace

TEST_F(Events, SingletonFirstConstructionWinsAcrossThreadsAndSubclassesHaveTheirOwn) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes to its own element and the vector never
    // moves.
    std::vector<Counted*> seen(8);
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] { seen[k] = &Counted::instance(k + 1); });
    for (auto& t : threads)
        t.join();
    // Checked before the subclass is made, because its constructor raises the same counter.
    EXPECT_EQ(Counted::made, 1);
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(&Counted::instance(99), seen[0]);
    // The value is from 1 to 8, depending on which thread came first; arguments given later are
    // ignored.
    EXPECT_NE(Counted::instance().value, 99);

    // The subclass is asked for through the free function, which keeps one object for each type
    // named.
    CountedChild& child = singleton<CountedChild>(5);
    EXPECT_NE(static_cast<Counted*>(&child), seen[0]);
    EXPECT_EQ(child.value, 5);
    EXPECT_EQ(&singleton<CountedChild>(6), &child);
    EXPECT_EQ(existing_singleton<CountedChild>(), &child);
}

TEST_F(Events, QtSingletonIsMadeAgainAfterItWasDestroyed) {
    EXPECT_EQ(Window::existing(), nullptr);
    Window& first = Window::instance(1);
    // The object exists, so the argument 2 is ignored.
    EXPECT_EQ(&Window::instance(2), &first);
    EXPECT_EQ(first.value, 1);
    // Deleting the object directly is allowed: existing() then gives null and the next instance()
    // constructs anew with its own argument.
    delete &first;
    EXPECT_EQ(Window::existing(), nullptr);
    Window& second = Window::instance(3);
    EXPECT_EQ(second.value, 3);
    // Leaves no window behind for code that runs later in the same process.
    delete &second;
}
