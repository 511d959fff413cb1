#pragma once

namespace korvex::app {

// Long work the program may be doing before anybody signs in, which a later start is told of
// instead of an answer it would wait for in vain.
enum class LongWork {
    None = 0,
    DeletingVault = 1,
    MovingVault = 2,
    ErasingOriginals = 3, // finishing erases of imported originals that were cut short
};

} // namespace korvex::app
