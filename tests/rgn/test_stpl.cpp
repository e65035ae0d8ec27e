// test_stpl.cpp - the intrusive list: order, unlinking anywhere, iteration
// that survives unlinking, and one record in two lists.
#include "stpl.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks a list whose links lie inside the records themselves. Each list type names the link it
// runs through, so one Node can be in an AgeList and a KeyList at the same time. Forward and
// Backward read a list from both ends, so a link set in only one direction shows up. The lists
// only point at nodes, so each test declares its array before the list and the nodes outlive it.
struct Node {
  TSLink<Node> byAge;
  TSLink<Node> byKey;
  int value;
};

typedef TSExplicitList<Node, &Node::byAge> AgeList;
typedef TSExplicitList<Node, &Node::byKey> KeyList;

template <class List>
std::vector<int> Forward(const List &list) {
  std::vector<int> values;
  for (Node *n : list) values.push_back(n->value);
  return values;
}

template <class List>
std::vector<int> Backward(const List &list) {
  std::vector<int> values;
  for (Node *n = list.Tail(); n; n = List::Prev(n)) values.push_back(n->value);
  return values;
}

TEST(Stpl, LinksAndUnlinksAnywhere) {
  // Zeroed links count as not linked.
  Node n[5] = {};
  for (int i = 0; i < 5; ++i) n[i].value = i;
  AgeList list;
  EXPECT_TRUE(list.IsEmpty());
  list.LinkToTail(&n[1]);
  list.LinkToHead(&n[0]);
  list.LinkToTail(&n[3]);
  list.LinkAfter(&n[2], &n[1]);
  list.LinkBefore(&n[4], nullptr);  // at the tail
  EXPECT_EQ(Forward(list), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Backward(list), (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(list.Count(), 5u);

  list.Unlink(&n[2]);  // middle
  list.Unlink(&n[0]);  // head
  list.Unlink(&n[4]);  // tail
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 3}));
  EXPECT_EQ(Backward(list), (std::vector<int>{3, 1}));
  EXPECT_FALSE(list.IsLinked(&n[2]));
  EXPECT_TRUE(list.IsLinked(&n[3]));
  EXPECT_EQ(list.PopHead(), &n[1]);
  EXPECT_EQ(list.PopHead(), &n[3]);
  EXPECT_EQ(list.PopHead(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Tail(), nullptr);
}

TEST(Stpl, IterationSurvivesUnlinkingTheCurrentNode) {
  Node n[4] = {};
  AgeList list;
  for (int i = 0; i < 4; ++i) {
    n[i].value = i;
    list.LinkToTail(&n[i]);
  }
  // Unlinking resets the node's link, so the loop cannot fetch its successor from there after the
  // body has run.
  for (Node *node : list)
    if (node->value % 2 == 0) list.Unlink(node);
  EXPECT_EQ(Forward(list), (std::vector<int>{1, 3}));
}

TEST(Stpl, OneRecordInTwoListsThroughTwoLinks) {
  Node n[3] = {};
  AgeList age;
  KeyList key;
  for (int i = 0; i < 3; ++i) {
    n[i].value = i;
    age.LinkToTail(&n[i]);
    // Linking at the head reverses the order, so the lists differ and unlinking from one must
    // leave the other whole.
    key.LinkToHead(&n[i]);
  }
  age.Unlink(&n[1]);
  EXPECT_EQ(Forward(age), (std::vector<int>{0, 2}));
  EXPECT_EQ(Forward(key), (std::vector<int>{2, 1, 0}));
}

}  // namespace
