// The server password: nine characters from "123456789abcdefghijklmnopqrstuvwxyz", shaped
// letter, digit, four letters, three of any. The policy server's password rules expect that
// shape, so it stays; the draws come from the kernel's generator.
#pragma once

#include <sys/types.h>

#include <cstddef>

// A random index from low to high - 1 (unbiased); low when the range is empty; -1 when
// the kernel's generator cannot be read.
int random_index(int low, int high);

// For tests: the generator's source (null: getrandom again).
void password_gen_set_random_source(ssize_t (*source)(void*, size_t, unsigned int));

// Fills buffer (at least 10 bytes) with a new password and its terminating NUL.
// False when the kernel's generator cannot be read.
bool generate_password(char* buffer);
