// The provider layer: named shared values and objects, computed on first
// use, that watch each other and are recomputed when what they watch
// changes. Views and services subscribe with sigc++ connections.
//
// Main loop only. Provider descriptors are constants with static storage
// (the container keys its entries by their address); the container owns
// every value. Kinds:
//   Provider<T>          a value computed by a build function;
//   ValueProvider<T>     one small value held by a ValueController<T>;
//   NotifierProvider<N>  an object N that announces its own changes;
//   FamilyProvider<T,K>  one entry per key, loaded asynchronously,
//                        optionally dropped when nothing watches it.
// A build function reads others through ProviderRef::watch, which makes
// the provider rebuild when they change; it registers clean-up with
// ProviderRef::onDispose, run before each rebuild and when the entry goes.
#pragma once

#include <glib.h>
#include <sigc++/sigc++.h>

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/next_idle.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"

namespace qiv {

class ProviderContainer;
class ProviderRef;

namespace detail {

// One entry of the container: its change signal and what it watches.
class ProviderNode {
 public:
  virtual ~ProviderNode() { release(); }
  sigc::signal<void()>& signalChanged() { return changed_; }

 protected:
  friend class qiv::ProviderRef;
  // Runs clean-ups and forgets what was watched.
  void release() {
    for (sigc::connection& c : dependencies_) c.disconnect();
    dependencies_.clear();
    std::vector<std::function<void()>> cleanUps = std::move(disposers_);
    disposers_.clear();
    for (auto& fn : cleanUps) fn();
  }
  virtual void dependencyChanged() = 0;

  sigc::signal<void()> changed_;
  std::vector<sigc::connection> dependencies_;
  std::vector<std::function<void()>> disposers_;
};

template <typename T>
bool differs(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return !(a == b);
  } else {
    return true;
  }
}

}  // namespace detail

// What a build function gets: the container and the means to watch.
class ProviderRef {
 public:
  ProviderRef(ProviderContainer& container, detail::ProviderNode& node) : container_(container), node_(node) {}

  ProviderContainer& container() { return container_; }

  // The provider's current value; this provider rebuilds when it changes.
  template <typename P>
  decltype(auto) watch(const P& provider);

  // Runs `cleanUp` before the next rebuild and when the entry is dropped.
  void onDispose(std::function<void()> cleanUp) { node_.disposers_.push_back(std::move(cleanUp)); }

  // Tells this provider's dependants it changed without rebuilding it (a
  // forwarded notification of an object that stays the same).
  void notifyDependants() { node_.changed_.emit(); }

 private:
  ProviderContainer& container_;
  detail::ProviderNode& node_;
};

// A value computed by `build`. Its watchers are told of a rebuild only when
// the new value differs (by ==, when T has one).
template <typename T>
class Provider {
 public:
  using Value = T;
  using Build = std::function<T(ProviderRef&)>;
  Provider(std::string name, Build build) : name_(std::move(name)), build_(std::move(build)) {}
  const std::string& name() const { return name_; }
  const Build& build() const { return build_; }

 private:
  std::string name_;
  Build build_;
};

// The held value of a ValueProvider. The setter `value(v)` replaces it and notifies,
// unless the new value equals the held one: then nobody is told.
template <typename T>
class ValueController : public detail::ProviderNode {
 public:
  explicit ValueController(T initial) : value_(std::move(initial)) {}
  const T& value() const { return value_; }
  void value(T value) {
    if (!detail::differs(value_, value)) return;
    value_ = std::move(value);
    changed_.emit();
  }

 private:
  void dependencyChanged() override {}
  T value_;
};

template <typename T>
class ValueProvider {
 public:
  using Value = T;
  ValueProvider(std::string name, T initial) : name_(std::move(name)), initial_(std::move(initial)) {}
  const std::string& name() const { return name_; }
  const T& initial() const { return initial_; }

 private:
  std::string name_;
  T initial_;
};

// A small shared value starting at `initial`.
template <typename T>
ValueProvider<T> valueProvider(std::string name, T initial) {
  return ValueProvider<T>(std::move(name), std::move(initial));
}

// An object that announces its own changes through `signalChanged()`;
// every announcement reaches the provider's watchers. Made once by
// `create` (which may watch others: then it is made anew when they change).
template <typename N>
class NotifierProvider {
 public:
  using Value = N;
  using Create = std::function<std::unique_ptr<N>(ProviderRef&)>;
  NotifierProvider(std::string name, Create create) : name_(std::move(name)), create_(std::move(create)) {}
  const std::string& name() const { return name_; }
  const Create& create() const { return create_; }

 private:
  std::string name_;
  Create create_;
};

// The state of an asynchronous value: loading, a value, or a failure.
template <typename T>
class AsyncValue {
 public:
  static AsyncValue loading() { return AsyncValue(); }
  static AsyncValue data(T value) {
    AsyncValue v;
    v.state_.template emplace<1>(std::move(value));
    return v;
  }
  static AsyncValue error(std::string message) {
    AsyncValue v;
    v.state_.template emplace<2>(std::move(message));
    return v;
  }
  bool isLoading() const { return state_.index() == 0; }
  bool hasValue() const { return state_.index() == 1; }
  bool hasError() const { return state_.index() == 2; }
  // Only when hasValue().
  const T& value() const { return std::get<1>(state_); }
  // Only when hasError().
  const std::string& errorMessage() const { return std::get<2>(state_); }

 private:
  AsyncValue() = default;
  std::variant<std::monostate, T, std::string> state_;
};

// One entry per key. `load` is a coroutine that starts when the entry is
// made and whenever what it watched changes (a change while it runs drops
// that run); watchers see loading and then, from a later main loop turn,
// its value or the text of its exception. It gets its ProviderRef and key
// by value and must watch before its first suspension. With `autoDispose` an
// entry is dropped as soon as its last watcher lets go.
template <typename T, typename Key = std::int64_t>
class FamilyProvider {
 public:
  using Value = AsyncValue<T>;
  using Load = std::function<Task<T>(ProviderRef, Key)>;
  FamilyProvider(std::string name, bool autoDispose, Load load)
      : name_(std::move(name)), autoDispose_(autoDispose), load_(std::move(load)) {}
  const std::string& name() const { return name_; }
  bool autoDispose() const { return autoDispose_; }
  const Load& load() const { return load_; }

 private:
  std::string name_;
  bool autoDispose_;
  Load load_;
};

// A watcher of a family entry; the entry counts it until it is destroyed
// or reset. Move-only.
class FamilySubscription {
 public:
  FamilySubscription() = default;
  FamilySubscription(sigc::connection connection, std::function<void()> release)
      : connection_(connection), release_(std::move(release)) {}
  FamilySubscription(FamilySubscription&& other) noexcept
      : connection_(std::exchange(other.connection_, {})), release_(std::exchange(other.release_, {})) {}
  FamilySubscription& operator=(FamilySubscription&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::exchange(other.connection_, {});
      release_ = std::exchange(other.release_, {});
    }
    return *this;
  }
  ~FamilySubscription() { reset(); }
  void reset() {
    connection_.disconnect();
    if (auto release = std::exchange(release_, {})) release();
  }

 private:
  sigc::connection connection_;
  std::function<void()> release_;
};

namespace detail {

template <typename T>
class ComputedNode final : public ProviderNode {
 public:
  ComputedNode(ProviderContainer& container, const Provider<T>& provider) : container_(container), provider_(provider) {
    rebuild();
  }
  ~ComputedNode() override { release(); }
  const T& value() const { return *value_; }

 private:
  void rebuild() {
    release();
    ProviderRef ref(container_, *this);
    T next = provider_.build()(ref);
    bool changed = !value_ || differs(*value_, next);
    value_.emplace(std::move(next));
    if (changed) changed_.emit();
  }
  void dependencyChanged() override { rebuild(); }

  ProviderContainer& container_;
  const Provider<T>& provider_;
  std::optional<T> value_;
};

template <typename N>
class NotifierNode final : public ProviderNode {
 public:
  NotifierNode(ProviderContainer& container, const NotifierProvider<N>& provider)
      : container_(container), provider_(provider) {
    make();
  }
  ~NotifierNode() override {
    forwarding_.disconnect();
    release();
  }
  N& notifier() { return *notifier_; }

 private:
  void make() {
    forwarding_.disconnect();
    release();  // the old object's clean-up runs before the new one exists
    notifier_.reset();
    ProviderRef ref(container_, *this);
    notifier_ = provider_.create()(ref);
    forwarding_ = notifier_->signalChanged().connect([this] { changed_.emit(); });
  }
  void dependencyChanged() override {
    make();
    changed_.emit();
  }

  ProviderContainer& container_;
  const NotifierProvider<N>& provider_;
  std::unique_ptr<N> notifier_;
  sigc::connection forwarding_;
};

// What the container needs of an entry without knowing its types.
class FamilyEntryBase : public ProviderNode {
 public:
  explicit FamilyEntryBase(bool autoDispose) : autoDispose(autoDispose) {}
  virtual void reload() = 0;
  const bool autoDispose;
  int watchers = 0;
};

template <typename T, typename Key>
class FamilyEntry final : public FamilyEntryBase {
 public:
  FamilyEntry(ProviderContainer& container, const FamilyProvider<T, Key>& family, Key key)
      : FamilyEntryBase(family.autoDispose()), container_(container), family_(family), key_(std::move(key)) {
    reload();
  }
  ~FamilyEntry() override {
    cancelDelivery();
    release();
  }
  const AsyncValue<T>& value() const { return value_; }

  void reload() override {
    release();
    cancelDelivery();
    running_ = Task<void>();  // a run still waiting is dropped
    bool wasLoading = value_.isLoading();
    value_ = AsyncValue<T>::loading();
    if (!wasLoading) changed_.emit();
    running_ = run();
  }

 private:
  // Loads, then hands the result to an idle source: its watchers are told
  // outside this frame, so a reload they cause never destroys it mid-body.
  Task<void> run() {
    std::optional<AsyncValue<T>> result;
    try {
      result.emplace(AsyncValue<T>::data(co_await family_.load()(ProviderRef(container_, *this), key_)));
    } catch (const std::exception& failure) {
      result.emplace(AsyncValue<T>::error(failure.what()));
    }
    pending_ = std::move(result);
    delivery_ = connectIdleOnce([this] { deliver(); });
  }

  void deliver() {
    value_ = std::move(*pending_);
    pending_.reset();
    changed_.emit();
  }
  void cancelDelivery() { delivery_.disconnect(); }
  void dependencyChanged() override { reload(); }

  ProviderContainer& container_;
  const FamilyProvider<T, Key>& family_;
  Key key_;
  AsyncValue<T> value_ = AsyncValue<T>::loading();
  std::optional<AsyncValue<T>> pending_;
  ScopedConnection delivery_;
  Task<void> running_;  // last, so it goes first: its frame refers to the rest
};

}  // namespace detail

// The one container of the process. Destroying it drops every entry,
// running their clean-ups (in the order the entries were made, reversed).
class ProviderContainer {
 public:
  ProviderContainer() = default;
  ProviderContainer(const ProviderContainer&) = delete;
  ProviderContainer& operator=(const ProviderContainer&) = delete;
  ~ProviderContainer() {
    sweep_.disconnect();
    // Entries watch the plain providers, so they go first; then dependants
    // before what they watch (an entry is inserted after its build, so
    // after everything it watched).
    families_.clear();
    while (!order_.empty()) {
      const void* key = order_.back();
      order_.pop_back();
      nodes_.erase(key);
    }
  }

  // Makes `provider` answer `value` from now on, without building. Call
  // before the provider is first read.
  template <typename T>
  void overrideWith(const Provider<T>& provider, T value) {
    overrides_[&provider] = std::make_shared<T>(std::move(value));
  }

  template <typename T>
  const T& read(const Provider<T>& provider) {
    return computed(provider).value();
  }
  template <typename T>
  const T& read(const ValueProvider<T>& provider) {
    return controller(provider).value();
  }
  template <typename N>
  N& read(const NotifierProvider<N>& provider) {
    return notifierNode(provider).notifier();
  }

  template <typename T>
  ValueController<T>& controller(const ValueProvider<T>& provider) {
    auto it = nodes_.find(&provider);
    if (it == nodes_.end()) {
      it = insert(&provider, std::make_unique<ValueController<T>>(provider.initial()));
    }
    return static_cast<ValueController<T>&>(*it->second);
  }

  // Calls `listener` after every change of the provider's value.
  template <typename P>
  sigc::connection listen(const P& provider, sigc::slot<void()> listener) {
    return node(provider).signalChanged().connect(std::move(listener));
  }

  // The entry of `key` as it is now (made, and loading, when missing). An
  // unwatched auto-dispose entry made by this read is dropped at the next
  // main loop turn unless someone watches it by then.
  template <typename T, typename Key>
  AsyncValue<T> read(const FamilyProvider<T, Key>& family, const Key& key) {
    auto& entry = familyEntry(family, key);
    AsyncValue<T> value = entry.value();
    if (family.autoDispose() && entry.watchers == 0) scheduleSweep();
    return value;
  }

  // Watches the entry of `key`; `listener` runs after each change of it.
  template <typename T, typename Key>
  FamilySubscription watch(const FamilyProvider<T, Key>& family, const Key& key, sigc::slot<void()> listener) {
    auto& entry = familyEntry(family, key);
    ++entry.watchers;
    sigc::connection connection = entry.signalChanged().connect(std::move(listener));
    return FamilySubscription(connection, [this, &family, key] { unwatch(family, key); });
  }

  // Drops every entry of `family` nobody watches and reloads the others
  // (cached task lookups after bulk changes).
  template <typename T, typename Key>
  void invalidate(const FamilyProvider<T, Key>& family) {
    auto& entries = familyMap(family);
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second->watchers == 0) {
        it = entries.erase(it);
      } else {
        it->second->reload();
        ++it;
      }
    }
  }

  // Whether the family holds an entry for `key` (test and diagnostics).
  template <typename T, typename Key>
  bool containsEntry(const FamilyProvider<T, Key>& family, const Key& key) {
    return familyMap(family).count(encode(key)) != 0;
  }

  template <typename P>
  detail::ProviderNode& node(const P& provider) {
    if constexpr (requires { provider.build(); }) {
      return computed(provider);
    } else if constexpr (requires { provider.create(); }) {
      return notifierNode(provider);
    } else {
      return controller(provider);
    }
  }

 private:
  using NodeMap = std::unordered_map<const void*, std::unique_ptr<detail::ProviderNode>>;
  using EntryMap = std::map<std::string, std::unique_ptr<detail::FamilyEntryBase>>;

  template <typename Key>
  static std::string encode(const Key& key) {
    if constexpr (std::is_arithmetic_v<Key>) {
      return std::to_string(key);
    } else {
      return std::string(key);
    }
  }

  NodeMap::iterator insert(const void* key, std::unique_ptr<detail::ProviderNode> node) {
    auto [it, inserted] = nodes_.emplace(key, std::move(node));
    order_.push_back(key);
    return it;
  }

  template <typename T>
  detail::ComputedNode<T>& computed(const Provider<T>& provider) {
    auto it = nodes_.find(&provider);
    if (it == nodes_.end()) {
      if (auto over = overrides_.find(&provider); over != overrides_.end()) {
        std::shared_ptr<T> value = std::static_pointer_cast<T>(over->second);
        // An override is a provider of its own whose build answers the value.
        auto fixed = std::make_shared<Provider<T>>(provider.name(), [value](ProviderRef&) { return *value; });
        fixedProviders_.push_back(fixed);
        auto node = std::make_unique<detail::ComputedNode<T>>(*this, *fixed);
        it = insert(&provider, std::move(node));
      } else {
        it = insert(&provider, std::make_unique<detail::ComputedNode<T>>(*this, provider));
      }
    }
    return static_cast<detail::ComputedNode<T>&>(*it->second);
  }

  template <typename N>
  detail::NotifierNode<N>& notifierNode(const NotifierProvider<N>& provider) {
    auto it = nodes_.find(&provider);
    if (it == nodes_.end()) it = insert(&provider, std::make_unique<detail::NotifierNode<N>>(*this, provider));
    return static_cast<detail::NotifierNode<N>&>(*it->second);
  }

  template <typename T, typename Key>
  EntryMap& familyMap(const FamilyProvider<T, Key>& family) {
    return families_[&family];
  }

  template <typename T, typename Key>
  detail::FamilyEntry<T, Key>& familyEntry(const FamilyProvider<T, Key>& family, const Key& key) {
    EntryMap& entries = familyMap(family);
    auto it = entries.find(encode(key));
    if (it == entries.end()) {
      it = entries.emplace(encode(key), std::make_unique<detail::FamilyEntry<T, Key>>(*this, family, key)).first;
    }
    return static_cast<detail::FamilyEntry<T, Key>&>(*it->second);
  }

  template <typename T, typename Key>
  void unwatch(const FamilyProvider<T, Key>& family, const Key& key) {
    EntryMap& entries = familyMap(family);
    auto it = entries.find(encode(key));
    if (it == entries.end()) return;
    if (--it->second->watchers == 0 && family.autoDispose()) entries.erase(it);
  }

  void scheduleSweep() {
    if (sweep_.connected()) return;
    sweep_ = connectIdleOnce([this] {
      sweep_.disconnect();  // what the sweep drops may ask for the next one
      sweepUnwatchedEntries();
    });
  }

 public:
  // Drops every unwatched auto-dispose entry now; the idle sweep does this.
  void sweepUnwatchedEntries();

 private:
  NodeMap nodes_;
  std::vector<const void*> order_;
  std::unordered_map<const void*, std::shared_ptr<void>> overrides_;
  std::vector<std::shared_ptr<void>> fixedProviders_;  // the stand-ins of overridden providers
  std::unordered_map<const void*, EntryMap> families_;
  ScopedConnection sweep_;
};

template <typename P>
decltype(auto) ProviderRef::watch(const P& provider) {
  detail::ProviderNode& source = container_.node(provider);
  node_.dependencies_.push_back(source.signalChanged().connect([node = &node_] { node->dependencyChanged(); }));
  return container_.read(provider);
}

}  // namespace qiv
