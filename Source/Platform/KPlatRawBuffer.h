// KPlatRawBuffer.h - a growable array on malloc and a bounded text copy for
// the backends that run while an error is being reported: the program's
// operator new may lead into the library's own heap, whose lock the
// reporting thread can hold.
#pragma once

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace kplat {

// Copies the text cut to the buffer (size > 0), always terminated; null
// copies as "".
inline void CopyText(char *out, size_t size, const char *text) {
  if (size == 0) return;
  size_t length = text ? strlen(text) : 0;
  if (length >= size) length = size - 1;
  if (length) memcpy(out, text, length);
  out[length] = 0;
}

template <typename T> class RawVector {
  static_assert(std::is_trivially_copyable_v<T>, "raw vectors hold plain records");

public:
  RawVector() = default;
  RawVector(const RawVector &) = delete;
  RawVector &operator=(const RawVector &) = delete;
  RawVector(RawVector &&other) noexcept : m_data(other.m_data), m_size(other.m_size), m_capacity(other.m_capacity) {
    other.m_data = nullptr;
    other.m_size = other.m_capacity = 0;
  }
  ~RawVector() { free(m_data); }

  // False when memory ran out; the vector keeps what it had.
  bool push_back(const T &value) {
    if (!Reserve(m_size + 1)) return false;
    m_data[m_size++] = value;
    return true;
  }
  bool append(const T *values, size_t count) {
    if (!Reserve(m_size + count)) return false;
    if (count) memcpy(m_data + m_size, values, count * sizeof(T));
    m_size += count;
    return true;
  }
  bool resize(size_t count) {
    if (!Reserve(count)) return false;
    if (count > m_size) memset(static_cast<void *>(m_data + m_size), 0, (count - m_size) * sizeof(T));
    m_size = count;
    return true;
  }
  void pop_back() {
    if (m_size) --m_size;
  }
  T *data() { return m_data; }
  const T *data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  T &operator[](size_t i) { return m_data[i]; }
  const T &operator[](size_t i) const { return m_data[i]; }
  T &back() { return m_data[m_size - 1]; }
  T *begin() { return m_data; }
  T *end() { return m_data + m_size; }
  const T *begin() const { return m_data; }
  const T *end() const { return m_data + m_size; }

private:
  bool Reserve(size_t count) {
    if (count <= m_capacity) return true;
    size_t capacity = m_capacity ? m_capacity * 2 : 16;
    while (capacity < count) capacity *= 2;
    T *grown = static_cast<T *>(realloc(m_data, capacity * sizeof(T)));
    if (!grown) return false;
    m_data = grown;
    m_capacity = capacity;
    return true;
  }
  T *m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// Text built piece by piece; always NUL-terminated.
class RawText {
public:
  RawText() { m_chars.push_back(0); }
  explicit RawText(const char *text) : RawText() { *this += text; }
  RawText &operator+=(const char *text) {
    m_chars.pop_back();  // the NUL
    m_chars.append(text, strlen(text));
    m_chars.push_back(0);
    return *this;
  }
  RawText &operator+=(char c) {
    m_chars.back() = c;
    m_chars.push_back(0);
    return *this;
  }
  const char *c_str() const { return m_chars.data() ? m_chars.data() : ""; }
  size_t size() const { return m_chars.size() ? m_chars.size() - 1 : 0; }
  void clear() {
    while (m_chars.size() > 1) m_chars.pop_back();
    m_chars[0] = 0;
  }

private:
  RawVector<char> m_chars;
};

}  // namespace kplat
