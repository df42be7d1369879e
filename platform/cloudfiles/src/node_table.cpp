/*
 * Maps the kernel's node ids to nodes and builds relative paths by following parent pointers up to
 * the root. Two counts keep a node alive: kernel lookups and child nodes that point at it. Lookups
 * and listings raise the first through remember_locked, parent changes go through
 * set_parent_locked, and both forget and a change of parent end in release_locked, which frees
 * what neither count holds. Methods ending in _locked expect the caller to hold mutex_, which is
 * not recursive.
 */
#include "node_table.h"

#include <fcntl.h>

#include <vector>

namespace velto::cloudfiles::detail {

// The parent is null for the root and for a detached node. The key is stored here as well so that
// release_locked can find the map entry from a bare pointer.
struct NodeTable::Node {
  Node* parent = nullptr;
  std::string name;
  EntryKey key;
  std::uint64_t lookups = 0;
  std::uint64_t children = 0;
  bool detached = false;
  UniqueFd entry;  // O_PATH, for a detached node only
};

// This relies on by_key_ being declared before root_, since members are initialised in declaration
// order.
NodeTable::NodeTable(EntryKey root) : root_(&by_key_[root]) { root_->key = root; }

NodeTable::~NodeTable() = default;

NodeTable::Node* NodeTable::node_locked(NodeId id) const {
  if (id == kRootNode) return root_;
  return reinterpret_cast<Node*>(id);
}

std::optional<std::string> NodeTable::path_locked(const Node* node) const {
  std::vector<const std::string*> names;
  while (node != root_) {
    // One detached ancestor is enough to leave everything below it without a path.
    if (node->detached || node->parent == nullptr) return std::nullopt;
    names.push_back(&node->name);
    node = node->parent;
  }
  std::string path;
  // The walk gathers names from the leaf up, so they are joined in reverse: c, b, a becomes
  // "a/b/c".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += **it;
  }
  return path;
}

std::optional<std::string> NodeTable::path(NodeId id) const {
  std::lock_guard lock(mutex_);
  return path_locked(node_locked(id));
}

std::optional<std::string> NodeTable::child_path(NodeId parent, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto path = path_locked(node_locked(parent));
  if (!path) return std::nullopt;
  // The root's path is empty, so its child "a" becomes "a" and not "/a".
  if (!path->empty()) *path += '/';
  *path += name;
  return path;
}

std::optional<NodeId> NodeTable::find(const EntryKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  if (&it->second == root_) return kRootNode;
  return reinterpret_cast<NodeId>(&it->second);
}

void NodeTable::set_parent_locked(Node* node, Node* parent) {
  if (node->parent == parent) return;
  // The new parent is counted before the old one is released. Releasing climbs the old chain and
  // could otherwise free the new parent, for instance an ancestor held by that chain alone.
  if (parent != nullptr) ++parent->children;
  Node* old = node->parent;
  node->parent = parent;
  if (old != nullptr) {
    --old->children;
    release_locked(old);
  }
}

void NodeTable::release_locked(Node* node) {
  while (node != nullptr && node != root_ && node->lookups == 0 && node->children == 0) {
    // Read before the erase below destroys the node; losing this child may in turn free the
    // parent, so the loop climbs.
    Node* parent = node->parent;
    if (node->detached) {
      detached_.erase(node);
    } else if (auto it = by_key_.find(node->key); it != by_key_.end() && &it->second == node) {
      by_key_.erase(it);
    }
    if (parent == nullptr) return;
    --parent->children;
    node = parent;
  }
}

NodeId NodeTable::remember(NodeId parent_id, std::string_view name, const EntryKey& key) {
  std::lock_guard lock(mutex_);
  return remember_locked(node_locked(parent_id), name, key);
}

void NodeTable::remember_all(NodeId parent_id, std::span<Listed> entries) {
  std::lock_guard lock(mutex_);
  Node* parent = node_locked(parent_id);
  for (Listed& entry : entries) entry.id = remember_locked(parent, entry.name, entry.key);
}

NodeId NodeTable::remember_locked(Node* parent, std::string_view name, const EntryKey& key) {
  // An existing node keeps its address, hence its id; the name and parent given last replace the
  // earlier ones.
  auto [it, inserted] = by_key_.try_emplace(key);
  Node* node = &it->second;
  if (inserted) node->key = key;
  if (node != root_) {
    node->name = name;
    node->detached = false;
    set_parent_locked(node, parent);
  }
  ++node->lookups;
  return node == root_ ? kRootNode : reinterpret_cast<NodeId>(node);
}

void NodeTable::forget(NodeId id, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  Node* node = node_locked(id);
  // Clamped so the unsigned count cannot wrap: forgetting 5 of 3 lookups leaves 0.
  node->lookups = count >= node->lookups ? 0 : node->lookups - count;
  release_locked(node);
}

void NodeTable::moved(const EntryKey& key, NodeId parent_id, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end() || &it->second == root_) return;
  Node* node = &it->second;
  node->name = name;
  node->detached = false;
  set_parent_locked(node, node_locked(parent_id));
}

void NodeTable::detach(const EntryKey& key, UniqueFd entry) {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end() || &it->second == root_) return;
  // Keep the node findable by its key only while it has a name; a new entry may reuse the
  // inode number once this one is gone. Taken out whole, the node keeps its address.
  ByKey::node_type held = by_key_.extract(it);
  Node* node = &held.mapped();
  node->detached = true;
  node->entry = std::move(entry);
  set_parent_locked(node, nullptr);
  // A node that neither count holds is destroyed with `held` on return, along with its descriptor.
  if (node->lookups != 0 || node->children != 0) detached_.emplace(node, std::move(held));
}

UniqueFd NodeTable::nameless_entry(NodeId id) const {
  std::lock_guard lock(mutex_);
  const Node* node = node_locked(id);
  if (!node->detached || !node->entry) return UniqueFd();
  // Duplicated under the lock, so the caller's descriptor stays usable after the node and its own
  // descriptor are gone.
  return UniqueFd(::fcntl(node->entry.get(), F_DUPFD_CLOEXEC, 0));
}

std::size_t NodeTable::size() const {
  std::lock_guard lock(mutex_);
  return by_key_.size() + detached_.size();
}

}  // namespace velto::cloudfiles::detail
