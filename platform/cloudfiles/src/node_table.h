// The mount's inodes: one node per backing entry the kernel knows, with the name and parent
// through which it was last reached, so that every request can be turned into a path of the
// backing store. Node ids are the nodes' addresses; the root is FUSE_ROOT_ID.
//
// A node lives while the kernel holds lookups of it or a child node names it as parent.
// Removed or replaced entries are detached: their node has no path any more. Requests through
// open files still work on their descriptors, and attribute requests, which come without one
// (fstat, fchmod, fgetxattr of an open file whose name is gone), on an O_PATH descriptor of
// the entry that the node keeps from its detach to its end. Only nameless nodes hold one. The table
// owns every node: what the kernel had not forgotten when the session ended goes with it.
// Thread-safe; one mutex, never held while calling out.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drive-core/base/unique_fd.h"
#include "operation.h"

namespace velto::cloudfiles::detail {

using NodeId = std::uint64_t;
inline constexpr NodeId kRootNode = 1;

class NodeTable {
 public:
  explicit NodeTable(EntryKey root);
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;
  ~NodeTable();

  // Path of the node relative to the backing store's root ("" for the root itself); none for a
  // detached or unknown node.
  std::optional<std::string> path(NodeId id) const;
  // Path of `name` inside the folder node `parent`.
  std::optional<std::string> child_path(NodeId parent, std::string_view name) const;
  // The node of a backing entry, when the kernel knows it.
  std::optional<NodeId> find(const EntryKey& key) const;

  // A lookup of `name` in `parent` found `key`: counts one more kernel reference.
  NodeId remember(NodeId parent, std::string_view name, const EntryKey& key);
  // A listing of the folder `parent` gives these entries with their attributes: `remember` for
  // each, under one lock; each entry's node goes to its `id`.
  struct Listed {
    std::string_view name;
    EntryKey key;
    NodeId id = 0;
  };
  void remember_all(NodeId parent, std::span<Listed> entries);
  // The kernel dropped `count` references.
  void forget(NodeId id, std::uint64_t count);
  // The entry `key` now lives at `name` in `parent` (after a rename).
  void moved(const EntryKey& key, NodeId parent, std::string_view name);
  // The entry `key` lost its name; `entry`, an O_PATH descriptor of it, is kept for as long as
  // the kernel holds the node (closed at once when it does not).
  void detach(const EntryKey& key, UniqueFd entry = {});
  // A descriptor of its own (a duplicate) of what the nameless node `id` keeps of its entry;
  // invalid for a node with a name, or without a descriptor.
  [[nodiscard]] UniqueFd nameless_entry(NodeId id) const;

  // Nodes held, detached ones included (the root counts).
  [[nodiscard]] std::size_t size() const;

 private:
  struct Node;
  Node* node_locked(NodeId id) const;
  NodeId remember_locked(Node* parent, std::string_view name, const EntryKey& key);
  void set_parent_locked(Node* node, Node* parent);
  void release_locked(Node* node);
  std::optional<std::string> path_locked(const Node* node) const;

  using ByKey = std::unordered_map<EntryKey, Node, EntryKeyHash>;

  mutable std::mutex mutex_;
  // The nodes with a name, and the root, held in the map itself (one allocation a node; their
  // addresses, the node ids, stay as the map grows).
  ByKey by_key_;
  Node* root_;
  // Nodes that lost their name while the kernel still holds them, taken out of the map whole:
  // freed by their last forget, or with the table when the session ended before it came.
  std::unordered_map<Node*, ByKey::node_type> detached_;
};

}  // namespace velto::cloudfiles::detail
