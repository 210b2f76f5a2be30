// Lists and tables that remember whether they were ever made, so that a
// document tells a list that was never set (written as null) from one set
// to no entries (written as []), as peers and stored files expect.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace base {

template <class T>
class Slice : public std::vector<T> {
 public:
  using std::vector<T>::vector;  // any constructor but the default one makes the list
  Slice() : made_(false) {}
  Slice(std::vector<T> v) : std::vector<T>(std::move(v)) {}
  Slice& operator=(std::vector<T> v) {
    std::vector<T>::operator=(std::move(v));
    made_ = true;
    return *this;
  }

  Slice& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  bool IsNil() const { return !made_ && this->empty(); }
  // Makes an empty list that is written as [].
  void MakeEmpty() {
    this->clear();
    made_ = true;
  }
  void SetNil() {
    this->clear();
    made_ = false;
  }

 private:
  bool made_ = true;
};

template <class V>
class Map : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  Map() : made_(false) {}
  Map(std::map<std::string, V> m) : std::map<std::string, V>(std::move(m)) {}
  Map& operator=(std::map<std::string, V> m) {
    std::map<std::string, V>::operator=(std::move(m));
    made_ = true;
    return *this;
  }
  Map& operator=(std::initializer_list<std::pair<const std::string, V>> items) {
    return *this = std::map<std::string, V>(items);
  }

  bool IsNil() const { return !made_ && this->empty(); }
  void MakeEmpty() {
    this->clear();
    made_ = true;
  }
  void SetNil() {
    this->clear();
    made_ = false;
  }

 private:
  bool made_ = true;
};

}  // namespace base
