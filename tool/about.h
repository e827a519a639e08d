// Who made the tool: the author's web address, shown by the banner and the
// usage text and written into the Windows version record. The macro exists
// for the resource compiler, which cannot read C++ constants.
#pragma once

#define TARVEL_AUTHOR_URL "https://tarvel.example"

#ifndef RC_INVOKED
inline constexpr char kAuthorUrl[] = TARVEL_AUTHOR_URL;
#endif
