// The server password: nine characters from "123456789abcdefghijklmnopqrstuvwxyz", shaped
// letter, digit, four letters, three of any. The policy server's password rules expect that
// shape, so it stays; the draws come from the kernel's generator.
#pragma once

// A random index from low to high - 1 (unbiased); low when the range is empty.
int random_index(int low, int high);

// Fills buffer (at least 10 bytes) with a new password and its terminating NUL.
// False when the kernel's generator cannot be read.
bool generate_password(char* buffer);
