/*
 * Hands the name from WardexLocalCodesetName to SetLocalCodeset when InitLocalCodeset is called.
 */
#include "qev_auth/plugin/UrlLocalCodeset.h"

#include "qev_auth/plugin/UrlCanonical.h"
#include "qev_auth/plugin/WardexUtils.h"

void InitLocalCodeset() { SetLocalCodeset(WardexLocalCodesetName()); }
