#pragma once
// Type tests shared by the codecs that walk field tables (JSON, SQL values,
// templates): which members are optional, lists or shared records.
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace fields {

template <class T> struct isOptional : std::false_type {};
template <class T> struct isOptional<std::optional<T>> : std::true_type {};
template <class T> struct isVector : std::false_type {};
template <class T, class A> struct isVector<std::vector<T, A>> : std::true_type {};
template <class T> struct isShared : std::false_type {};
template <class T> struct isShared<std::shared_ptr<T>> : std::true_type {};
// std::optional<std::vector<...>>
template <class T> struct isOptionalVector : std::false_type {};
template <class T> struct isOptionalVector<std::optional<T>> : isVector<T> {};

}  // namespace fields
