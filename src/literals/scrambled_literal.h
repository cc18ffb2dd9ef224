// A literal kept XOR-scrambled in the executable and made plain in place right
// before use. Records are built on the using function's stack, one unit at a
// time through opaqueUnit, from constants generated at configure time (see
// scripts/gen_literals.py), so neither the plain text nor a contiguous scrambled
// copy exists in the executable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

template <typename Unit, std::size_t N>
struct ScrambledLiteral {
    Unit units[N + 1];  // N characters and the terminator, each XOR key
    std::uint8_t decoded;
    Unit key;
};

// Returns the unit through a value the optimiser cannot see. Records are
// initialised unit by unit through it, so the compiler cannot merge a record's
// constants into one vector or 64-bit constant, which would leave a contiguous
// scrambled copy in the binary's data or code. Costs one register move a unit.
template <typename Unit>
inline Unit opaqueUnit(Unit unit) {
#if defined(__GNUC__) || defined(__clang__)
    asm volatile("" : "+r"(unit));
#else
    unit = *static_cast<volatile Unit*>(&unit);
#endif
    return unit;
}

// Makes the record's units plain (once) and returns the first unit's address:
// a zero-terminated text of N units. Never throws.
template <typename Unit, std::size_t N>
const Unit* unscramble(ScrambledLiteral<Unit, N>& record) {
    if (record.decoded == 1) return record.units;
    Unit key = record.key;
#if defined(__GNUC__) || defined(__clang__)
    // The key must be opaque to the optimiser: with a known key the XOR would be
    // folded at compile time and the plain text stored as immediates.
    asm volatile("" : "+r"(key));
#else
    key = *static_cast<volatile Unit*>(&key);
#endif
    for (std::size_t i = 0; i < N + 1; ++i) record.units[i] = static_cast<Unit>(record.units[i] ^ key);
    record.decoded = 1;
    return record.units;
}

}  // namespace corvane
