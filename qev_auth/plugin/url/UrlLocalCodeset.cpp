#include "qev_auth/plugin/url/UrlLocalCodeset.h"

#include "qev_auth/plugin/url/UrlCanonical.h"
#include "qev_auth/plugin/foundation/WardexUtils.h"

void InitLocalCodeset() { SetLocalCodeset(WardexLocalCodesetName()); }
