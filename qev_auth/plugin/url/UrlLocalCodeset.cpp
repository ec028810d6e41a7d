/*
 * Passes the plug-in's code-set name on to the URL canonicaliser.
 */
#include "qev_auth/plugin/url/UrlLocalCodeset.h"

#include "urlcanon/UrlCanonical.h"
#include "qev_auth/plugin/textdata/WardexUtils.h"

void InitLocalCodeset() { SetLocalCodeset(WardexLocalCodesetName()); }
