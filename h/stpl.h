// stpl.h - TSExplicitList, the library's intrusive doubly linked list.
//
// A record that lives in a list carries a TSLink member for it (one per list
// it can be in); the list is told which member through a pointer to member,
// so one record can sit in several lists at once. The list never allocates,
// never owns its records and never copies them. A zero-filled link is an
// unlinked one, so records fresh from KMemAlloc(..., KMEM_ZERO) are ready to
// be linked without any construction.
//
//   struct REC { TSLink<REC> link; int value; };
//   TSExplicitList<REC, &REC::link> list;
//   list.LinkToTail(rec);
//   for (REC *r : list) ...               // unlinking r inside is allowed
#pragma once

#include <cstddef>

template <class T>
struct TSLink {
  T *prev;
  T *next;
};

template <class T, TSLink<T> T::*Link>
class TSExplicitList {
 public:
  TSExplicitList() = default;
  TSExplicitList(const TSExplicitList &) = delete;
  TSExplicitList &operator=(const TSExplicitList &) = delete;

  T *Head() const { return m_head; }
  T *Tail() const { return m_tail; }
  static T *Next(const T *node) { return (node->*Link).next; }
  static T *Prev(const T *node) { return (node->*Link).prev; }
  bool IsEmpty() const { return m_head == nullptr; }
  size_t Count() const { return m_count; }

  // A node is in this list when it has a neighbour or is the only node; the
  // list cannot tell which list an unattached link belongs to, so callers
  // keep a record in at most one list per link member.
  bool IsLinked(const T *node) const {
    return (node->*Link).prev != nullptr || (node->*Link).next != nullptr || m_head == node;
  }

  void LinkToHead(T *node) { LinkBefore(node, m_head); }
  void LinkToTail(T *node) { LinkAfter(node, m_tail); }

  // Inserts node after `after`; a null `after` means at the head.
  void LinkAfter(T *node, T *after) {
    T *next = after ? (after->*Link).next : m_head;
    Join(node, after, next);
  }

  // Inserts node before `before`; a null `before` means at the tail.
  void LinkBefore(T *node, T *before) {
    T *prev = before ? (before->*Link).prev : m_tail;
    Join(node, prev, before);
  }

  void Unlink(T *node) {
    TSLink<T> &link = node->*Link;
    if (link.prev) (link.prev->*Link).next = link.next; else m_head = link.next;
    if (link.next) (link.next->*Link).prev = link.prev; else m_tail = link.prev;
    link.prev = link.next = nullptr;
    --m_count;
  }

  // Unlinks and returns the head, or null for an empty list.
  T *PopHead() {
    T *node = m_head;
    if (node) Unlink(node);
    return node;
  }

  // Forgets every node without touching them (for lists whose records are
  // freed wholesale).
  void Reset() {
    m_head = m_tail = nullptr;
    m_count = 0;
  }

  // Forward iteration. The iterator reads the next node before the current
  // one is handed out, so the current node may be unlinked or freed.
  class iterator {
   public:
    explicit iterator(T *node) : m_node(node), m_next(node ? Next(node) : nullptr) {}
    T *operator*() const { return m_node; }
    iterator &operator++() {
      m_node = m_next;
      m_next = m_node ? Next(m_node) : nullptr;
      return *this;
    }
    bool operator!=(const iterator &other) const { return m_node != other.m_node; }
    bool operator==(const iterator &other) const { return m_node == other.m_node; }

   private:
    T *m_node;
    T *m_next;
  };
  iterator begin() const { return iterator(m_head); }
  iterator end() const { return iterator(nullptr); }

 private:
  void Join(T *node, T *prev, T *next) {
    TSLink<T> &link = node->*Link;
    link.prev = prev;
    link.next = next;
    if (prev) (prev->*Link).next = node; else m_head = node;
    if (next) (next->*Link).prev = node; else m_tail = node;
    ++m_count;
  }

  T *m_head = nullptr;
  T *m_tail = nullptr;
  size_t m_count = 0;
};
