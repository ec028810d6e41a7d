#include "qev_auth/plugin/url/UrlLocalCodeset.h"

#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/foundation/WardexUtils.h"

void InitLocalCodeset() { SetLocalCodeset(WardexLocalCodesetName()); }
