// Spellings of paths under the junction /app, routed to a back end at /base, as a client may
// send them, and the request target the back end must receive for each: the resolved path
// the decision saw, still encoded, under the route.
#pragma once

namespace rawpaths {

struct Spelling {
  const char* sent;
  const char* received;
};

constexpr Spelling kSpellings[] = {
    {"/app/../app/pub/x", "/base/pub/x"},
    {"//app/pub/x", "/base/pub/x"},
    {"/app/adm/%2e%2e/pub/x", "/base/pub/x"},
    {"/app//pub//x", "/base/pub/x"},
    {"/app/pub/./a%41%2541/x?q=%41&r=a%26b", "/base/pub/a%41%2541/x?q=%41&r=a%26b"},
};

}  // namespace rawpaths
