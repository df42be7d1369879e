// The mount's inode table: paths through renames and removals, and who frees a node.
#include "node_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace velto::cloudfiles::detail {
namespace {

constexpr EntryKey kRoot{1, 1};
constexpr EntryKey kFolder{1, 2};
constexpr EntryKey kFile{1, 3};

TEST(NodeTable, PathsFollowRenamesAndEndWithTheName) {
  NodeTable table(kRoot);
  const NodeId folder = table.remember(kRootNode, "Dossier", kFolder);
  const NodeId file = table.remember(folder, "a.txt", kFile);
  EXPECT_EQ(table.path(kRootNode), "");
  EXPECT_EQ(table.path(file), "Dossier/a.txt");
  EXPECT_EQ(table.child_path(folder, "b.txt"), "Dossier/b.txt");
  table.moved(kFile, kRootNode, "b.txt");
  EXPECT_EQ(table.path(file), "b.txt");
  table.detach(kFile);
  EXPECT_EQ(table.path(file), std::nullopt);
  EXPECT_EQ(table.find(kFile), std::nullopt);  // the inode number may be reused
}

TEST(NodeTable, RemovedNodesStayUntilTheKernelForgetsThemOrTheTableEnds) {
  auto table = std::make_unique<NodeTable>(kRoot);
  const NodeId folder = table->remember(kRootNode, "Dossier", kFolder);
  const NodeId file = table->remember(folder, "a.txt", kFile);
  ASSERT_EQ(table->size(), 3u);
  table->detach(kFile);  // removed while a program holds it open
  EXPECT_EQ(table->size(), 3u);
  table->forget(file, 1);
  EXPECT_EQ(table->size(), 2u);

  table->remember(folder, "c.txt", kFile);
  table->detach(kFile);
  table->detach(kFolder);
  EXPECT_EQ(table->size(), 3u);
  // The session ended before the kernel forgot them: the table frees them (the sanitizer
  // build's leak checker sees any that would stay).
  table.reset();
}

}  // namespace
}  // namespace velto::cloudfiles::detail
