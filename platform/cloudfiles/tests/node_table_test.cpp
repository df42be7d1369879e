// The mount's inode table: paths through renames and removals, and who frees a node.
#include "node_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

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

// A listing remembers its entries at once; the nodes keep their ids while the table grows
// around them, and each entry counts one lookup as a lookup of it does.
TEST(NodeTable, AListingsEntriesAreRememberedOnceEachAndKeepTheirIdsAsTheTableGrows) {
  NodeTable table(kRoot);
  const NodeId folder = table.remember(kRootNode, "Dossier", kFolder);
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("fichier-" + std::to_string(i));
  std::vector<NodeTable::Listed> listed;
  for (int i = 0; i < 5000; ++i) {
    listed.push_back({.name = names[i], .key = {1, static_cast<ino_t>(100 + i)}});
  }
  table.remember_all(folder, listed);
  const NodeId first = listed.front().id;
  EXPECT_EQ(table.find({1, 100}), first);
  for (int i = 0; i < 20000; ++i) table.remember(kRootNode, "x", {2, static_cast<ino_t>(i)});
  EXPECT_EQ(table.path(first), "Dossier/fichier-0");
  EXPECT_EQ(table.path(listed.back().id), "Dossier/fichier-4999");
  table.detach({1, 100});  // removed while the kernel still holds it
  EXPECT_EQ(table.path(first), std::nullopt);
  table.forget(first, 1);  // its one lookup: freed (the leak checker sees it otherwise)
  EXPECT_EQ(table.size(), 2u + 4999u + 20000u);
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

TEST(NodeTable, ANamelessNodeKeepsItsEntryUntilTheKernelForgetsIt) {
  NodeTable table(kRoot);
  const NodeId file = table.remember(kRootNode, "a.txt", kFile);
  EXPECT_FALSE(table.nameless_entry(file));  // it has a name: nothing kept
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd reader(pipe_fds[0]);
  table.detach(kFile, UniqueFd(pipe_fds[1]));
  {
    UniqueFd kept = table.nameless_entry(file);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept.get(), pipe_fds[1]);  // a copy of its own
    EXPECT_EQ(::write(kept.get(), "x", 1), 1);
  }
  // The last forget closes it: the reader sees the end.
  table.forget(file, 1);
  char c = 0;
  EXPECT_EQ(::read(reader.get(), &c, 1), 1);
  EXPECT_EQ(::read(reader.get(), &c, 1), 0);

  // A node the kernel no longer holds keeps nothing.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  reader.reset(pipe_fds[0]);
  const NodeId again = table.remember(kRootNode, "b.txt", kFile);
  table.forget(again, 1);
  table.detach(kFile, UniqueFd(pipe_fds[1]));
  EXPECT_EQ(::read(reader.get(), &c, 1), 0);
}

}  // namespace
}  // namespace velto::cloudfiles::detail
