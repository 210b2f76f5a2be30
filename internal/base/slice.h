// Lists and tables that remember whether they were ever made, so that a
// document tells a list that was never set (written as null) from one set
// to no entries (written as []), as peers and stored files expect.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace base {

// A container that remembers whether it was made: the default constructor
// leaves it unmade; any other constructor, an assignment of a container or
// MakeEmpty makes it.
template <class Container>
class Nilable : public Container {
 public:
  using Container::Container;  // any constructor but the default one makes it
  Nilable() : made_(false) {}
  Nilable(Container c) : Container(std::move(c)) {}

  bool IsNil() const { return !made_ && this->empty(); }
  // Makes it empty and written as [] or {}.
  void MakeEmpty() {
    this->clear();
    made_ = true;
  }
  void SetNil() {
    this->clear();
    made_ = false;
  }

 protected:
  void assign(Container c) {
    Container::operator=(std::move(c));
    made_ = true;
  }

 private:
  bool made_ = true;
};

template <class T>
class Slice : public Nilable<std::vector<T>> {
 public:
  using Nilable<std::vector<T>>::Nilable;
  Slice& operator=(std::vector<T> v) {
    this->assign(std::move(v));
    return *this;
  }
  Slice& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }
};

template <class V>
class Map : public Nilable<std::map<std::string, V>> {
 public:
  using Nilable<std::map<std::string, V>>::Nilable;
  Map& operator=(std::map<std::string, V> m) {
    this->assign(std::move(m));
    return *this;
  }
  Map& operator=(std::initializer_list<std::pair<const std::string, V>> items) {
    return *this = std::map<std::string, V>(items);
  }
};

}  // namespace base
