// An ordinary user beside the updater, which runs as root: what a player can
// do in an install folder every user may write, done in a child process that
// has given up root for the unprivileged "nobody" account.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace corvane::test {

inline constexpr uid_t PlayerId = 65534;

// True when this process can act as another user (it runs as root): the
// player's tests skip otherwise.
bool canActAsPlayer();

// Lets the player write the install folder (and reach it: every folder above
// it is made searchable), as a folder under Program Files or /opt is when a
// game's installer opened it to every user.
void openFolderToPlayers(const std::filesystem::path& install);

// Runs actions in a forked child as the player, in `directory`, and waits for
// it. True when they returned without throwing.
bool asPlayer(const std::filesystem::path& directory, const std::function<void()>& actions);

// The same without waiting: the child runs until stopPlayer.
pid_t startAsPlayer(const std::filesystem::path& directory, const std::function<void()>& actions);
void stopPlayer(pid_t child);

// The player's own program at `path` in the current directory, made by the
// player: the test client's bytes with a tail of the player's, so it runs as
// the client does and is told apart by its owner and size.
void writePlayersProgram(const std::string& path, const std::string& clientBytes);

}  // namespace corvane::test
