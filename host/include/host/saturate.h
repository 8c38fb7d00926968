// Integer arithmetic that stops at the limits of its type instead of
// overflowing: for numbers read from files, where any value may appear.
#pragma once

#include <concepts>
#include <limits>
#include <utility>

namespace host {

// a + b, or the nearest limit of T when that does not fit.
template <std::integral T>
constexpr T add_saturated(T a, T b)
{
    T sum;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a - b, or the nearest limit of T.
template <std::integral T>
constexpr T sub_saturated(T a, T b)
{
    T difference;
    if (!__builtin_sub_overflow(a, b, &difference))
        return difference;
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// a * b, or the nearest limit of T.
template <std::integral T>
constexpr T mul_saturated(T a, T b)
{
    T product;
    if (!__builtin_mul_overflow(a, b, &product))
        return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// `value` in the range of To: the nearest limit when it lies outside.
template <std::integral To, std::integral From>
constexpr To clamp_to(From value)
{
    if (std::cmp_less(value, std::numeric_limits<To>::min()))
        return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max()))
        return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

} // namespace host
