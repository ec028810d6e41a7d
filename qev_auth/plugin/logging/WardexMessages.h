// The numbered messages of the plug-in and the object space manager: one table of number,
// built-in default text, letter and level. The texts are the defaults the catalog
// "wardexmsg.cat" (set 1) overrides; the catalog's message source is generated from this
// table (tools/wardexmsg_source), so the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

// A catalog text is addressed by set and message number together, so this value has to agree with
// the set the catalog is built with.
constexpr int32_t kWardexMessageSet = 1;
// A bare file name without a directory: where the catalog is looked for is up to the code that
// opens it, not to this constant.
constexpr const char* kWardexCatalogName = "wardexmsg.cat";

// One row of the table, a plain aggregate so that the rows can be constants worked out by the
// compiler. Rows are filled by position, so the field order matters: with letter and level
// swapped, a row such as {2, 'I', 1, ...} would still compile, giving a letter of value 1 and a
// level of 73. The pointers handed out by Find and WardexMessageTable refer to rows in static
// storage; callers borrow them and must not free them.
struct WardexMessage {
  // The key callers pass to LogMessage and Find. It is not the row's position: number 8 stands at
  // position 4, because 5 to 7 are not used. It must not be negative, as BuildPositions uses it as
  // an array index, and it should be unique. Number 0 is kept free, since BuildMessage takes it to
  // mean the caller's own format.
  int32_t number;
  // LogGateOpen looks for this character among the configured letters, so an 'I' message is
  // dropped under the letters "EW" even when its level would pass. A '\0' letter is refused there
  // unless one of the two levels is -1. Texts such as 170 are therefore meant to be fetched with
  // MessageText and passed as arguments, not logged by themselves.
  char letter;    // 'E', 'W', 'I', 'D'; '\0' for a text only used inside other messages
  // A higher number means more detail: the gate drops a message whose level is above the current
  // one. Message 42 has level 4, so it is dropped at a current level of 3 and passes at 4 if 'I'
  // is among the letters. With -1 the gate opens before it looks at letter or level, which lets
  // configuration errors such as 92 through even when the letters are empty.
  int32_t level;  // -1: written whatever the settings
  // Used as a printf-style format, so its conversions fix the arguments each caller must pass, and
  // their order. Message 15 takes a string and then an int; 157 takes an unsigned long.
  // LogMessagePassed carries no format attribute, so the compiler does not compare a LogMessage
  // call with this text: when a conversion changes here, the callers have to be changed by hand. A
  // catalog text with other conversions is set aside in favour of this one.
  const char* text;
};

// The table and the positions of its numbers, in the header so that a log call's gate of a
// constant number finds its message's letter and level as it compiles.
namespace wardex_messages {

// Letter and level are each message's usual ones; a caller that writes a message under
// another letter or level says so where it logs (LogMessageAs). Numbers 148, 149 and 159
// are this port's own: they report thread-table conditions the original left unreported.
inline constexpr WardexMessage kMessages[] = {
    {1, 'I', -1, " "},
    {2, 'I', 1, "Exiting Authorization Plugin: Wardex_Authorize()"},
    {3, 'I', 1, "Entering Authorization Plugin: Wardex_Authorize()"},
    {4, 'D', 3, "\nHTTP Headers:\n%s"},
    {8, 'I', 1, "Getting cached credentials to authorize user '%s'"},
    {9, 'E', 1, "Server Error: Could not create a credential structure"},
    {11, 'I', 3, "Creating LDAP identity for user '%s'"},
    {12, 'I', 1, "Loading credentials to authorize user '%s'"},
    {13, 'E', 1, "Server Error: Could not get credentials to authorize user"},
    {14, 'I', 1, "Getting unauthenticated credentials to authorize user"},
    {15, 'I', 1, "User '%s' failed authorization (return code = %d)"},
    {16, 'I', 1, "User '%s' was successfully authorized (return code = %d)"},
    {17, 'I', 1, "No authentication is required to access this object"},
    {18, 'I', 3, "Creating login session for user '%s' using the SSL session ID"},
    {19, 'E', 1, "Server Error: Could not create login session for user '%s' using the SSL session ID"},
    {20, 'I', 3, "Creating login session for user '%s' using a cookie session ID"},
    {22, 'E', 1, "Server Error: Could not create login session for user '%s' using a cookie session ID"},
    {24, 'I', 1, "Change password request was submitted by user '%s'"},
    {25, 'I', 1, "Could not change password because new password was not verified correctly"},
    {26, 'I', 1, "Could not change password because old password was not correct"},
    {27, 'I', 1, "Could not change password because new password failed policy validation check"},
    {28, 'E', 1, "Server Error: Could not change user's password"},
    {29, 'I', 1, "User password for '%s' has successfully been changed"},
    {30, 'I', 1, "User's password has expired...  Sending change password form to user"},
    {31, 'I', 3, "Setting Quality of Service (QoS) routing information for user '%s'"},
    {32, 'E', 1, "Server Error: Could not set Quality of Service (QoS) routing information for user '%s'"},
    {33, 'E', 1, "Server Error: Could not extract user's information from authorization credentials"},
    {34, 'I', 1, "Authenticating user '%s' through Gravholt"},
    {35, 'I', 1, "Authentication succeeded for user '%s'"},
    {36, 'I', 1, "Authentication succeeded for user '%s' although user's password has expired"},
    {37, 'W', 1, "Authentication failed for user '%s' from %s because of Time of Day policy restrictions"},
    {38, 'W', 1, "Authentication failed for user '%s' because user's account has been disabled or locked out (client %s)"},
    {39, 'E', 1, "Server Error: Could not authenticate user"},
    {40, 'W', 1, "Authentication failed for user '%s' from %s"},
    {41, 'I', 1, "Denying access for unsupported HTTP method '%s'"},
    {42, 'I', 4, "Checking operation %s on object %s"},
    {43, 'I', 4, "Checking object space branch %s"},
    {44, 'I', 2, "Checking access (%s) on ACL string %s"},
    {45, 'E', 1, "Server Error: Could not get authorization decision"},
    {46, 'I', 2, "Permission was NOT granted to access object"},
    {47, 'I', 2, "Permission was granted to access object"},
    {48, 'I', 1, "User is logging out... Deleted user's session information"},
    {49, 'I', 1, "User '%s' is logging out... Deleted user's session information"},
    {50, 'I', 3, "Routing request to %s using %s route"},
    {51, 'I', 3, "Routing request through proxy server %s"},
    {52, 'I', 1, "Exiting PreExit Plugin: Wardex_PreExit()"},
    {53, 'I', 1, "--- Accepted a %s connection ---"},
    {54, 'I', 1, "Entering PreExit Plugin: Wardex_PreExit()"},
    {55, 'I', 1, "User from %s submitted request: %s %s (%s)"},
    {56, 'I', 1, "User from %s submitted request: %s %s"},
    {58, 'I', 2, "Login method for this request is %s"},
    {59, 'I', 3, "Checking proxy authorization header for forward proxy mode"},
    {60, 'I', 1, "Successfully extracted user '%s' from proxy authorization header"},
    {61, 'I', 3, "Checking authorization header for reverse proxy mode"},
    {62, 'I', 1, "Successfully extracted user '%s' from authorization header"},
    {63, 'I', 2, "No userid and password was supplied by the browser"},
    {64, 'I', 2, "User submitted login form userid and password"},
    {65, 'I', 1, "Successfully extracted user '%s' from login form"},
    {66, 'I', 1, "Successfully retrieved login session for user '%s' using the SSL session ID"},
    {67, 'I', 2, "Login SSL session for this user does not exist or has expired"},
    {68, 'I', 1, "Successfully retrieved login session for user '%s' using the cookie session ID"},
    {70, 'I', 2, "Login %s cookie for this user does not exist or has expired"},
    {71, 'I', 2, "User submitted a client certificate for authentication"},
    {72, 'I', 3, "User's certificate DN: %s"},
    {73, 'I', 1, "Successfully mapped certificate user to %s user '%s'"},
    {74, 'W', 1, "Warning: Could not map certificate user to an Gravholt user"},
    {75, 'I', 2, "No client certificate was submitted for authentication"},
    {76, 'I', 1, "User has been identified as an anonymous user"},
    {77, 'I', 3, "Not accepting the connection because it is not secure (SSL is required)"},
    {78, 'I', 4, "Correcting browser's referring URL for a %s to %s"},
    {79, 'I', 5, "Fixing absolute URL %s -> %s using the %s"},
    {80, 'I', 4, "Correcting browser's referring URL for a meta language file to %s"},
    {81, 'I', 3, "User is requesting an object on the local file system"},
    {82, 'E', 1, "Server Error: %s"},
    {83, 'D', 1, "Wardex_Handler(): Sending data to browser..."},
    {84, 'I', 3, "Wardex_Handler(): Sending local file to browser... File = %s"},
    {85, 'I', 3, "Wardex_Handler(): Sending URL file to browser... URL = %s"},
    {86, 'I', -1, "Exiting Initialization Plugin: Wardex_Init()"},
    {87, 'I', -1, "----------------------------------------------"},
    {88, 'I', -1, "Entering Initialization Plugin: Wardex_Init()"},
    {92, 'E', -1, "Server Error: Unrecognized configuration parameter in %s: %s"},
    {93, 'E', -1, "Server Error: Could not read settings from base configuration file: %s"},
    {94, 'E', -1, "Server Error: Could not read settings from object space configuration file: %s"},
    {95, 'E', -1, "Server Error: Could not read settings from user mapping configuration file: %s"},
    {96, 'E', -1, "Server Error: Could not read Kvt configuration file: %s"},
    {97, 'I', 1, "Initialization of configuration settings succeeded"},
    {98, 'E', 1, "Server Error: Could not initialize the VEXA cookie module: %s"},
    {99, 'I', 1, "Initialization of VEXA cookie module succeeded"},
    {100, 'I', 1, "Initialization of Gravholt %s"},
    {101, 'I', 1, "Waiting for connections..."},
    {102, 'I', 2, "Initializing attribute list"},
    {103, 'I', 2, "    [%02d]: %s"},
    {104, 'E', 1, "Server Error: Could not initialize the authorization service"},
    {105, 'I', 3, "AZN API client library version %s"},
    {110, 'E', 1, "Server Error: Invalid configuration parameter in %s(%d): %s"},
    {111, 'I', 2, "Found distinguished name for certificate user '%s' in the cache"},
    {112, 'I', 2, "Looking up user's certificate distinguished name in LDAP..."},
    {113, 'I', 2, "Found distinguished name for certificate user '%s' in LDAP"},
    {114, 'I', 2, "No distinguished name was found in LDAP for this certificate user"},
    {115, 'E', 1, "Server Error: Could not find junction parent '%s' for '%s'"},
    {116, 'W', 1, "Warning: Could not perform form login because a form was not specified"},
    // 117 and 127 are this port's own: certificate lookups refuse what they used to guess or cut.
    {117, 'W', 1, "More than one LDAP entry holds this certificate user's distinguished name; the certificate is not mapped"},
    {118, 'E', 1, "Server Error: Could not find SSO definition for '%s'"},
    {119, 'E', 1, "Server Error: Invalid parameter or required parameter is missing for SSO definition '%s'"},
    {120, 'E', 1, "Server Error: Internal SSO entry '%s' cannot be accepted"},
    {121, 'E', 1, "Server Error: Could not use the '%s' SSO entry because the VEXA cookie module is disabled"},
    {122, 'E', 1, "Server Error: SSO entry '%s' of type '%s' cannot be accepted"},
    {123, 'I', 2, "No matching SSO entry was found for this user"},
    {124, 'E', 1, "Server Error: SSO entry '%s' of type '%s' cannot be submitted"},
    {125, 'W', 1, "Warning: Could not submit SSO entry '%s' for user '%s'"},
    {126, 'I', 3, "Submitted SSO entry '%s' for user '%s'"},
    {127, 'W', 1, "The name found for this certificate user does not fit its buffer; the certificate is not mapped"},
    {128, 'I', 1, "Detected authenticated user '%s' using SSO entry '%s'"},
    {129, 'I', 2, "Successfully mapped user '%s' to Gravholt %s user '%s'"},
    {130, 'I', 3, "User '%s' will be identified by Gravholt through %s"},
    {131, 'I', 2, "No mapping entry found for user '%s'... Using default %s user '%s'"},
    {132, 'I', 1, "Detected authenticated %s user '%s' using SSO entry '%s'"},
    {133, 'I', 3, "Trust verification succeeded for SSO entry '%s' using %s from '%s'"},
    {134, 'I', 3, "Denying single sign-on for matching SSO entry '%s' because trust verification failed"},
    {135, 'I', 3, "Found VEXA credential cookie.  Decrypting credential cookie..."},
    {136, 'W', 1, "Warning: Could not extract user from credential cookie: %s"},
    {137, 'I', 4, "No VEXA credential cookie was found for single sign-on"},
    {138, 'I', 4, "No VEXA credential cookie was found in HTTP headers"},
    {139, 'I', 4, "No VEXA credential timer cookie was found in HTTP headers"},
    {140, 'I', 4, "VEXA credential timer cookie has expired"},
    {141, 'I', 3, "Creating VEXA credential and timer cookies..."},
    {142, 'D', 3, "Inserting browser and server credential cookies:\n\n%s=%s\n"},
    {143, 'D', 3, "Inserting browser credential timer cookie:  %s=%s"},
    {144, 'I', 3, "Successfully inserted VEXA cookie for user '%s' into HTTP headers"},
    {145, 'W', 1, "Warning: Could not insert VEXA cookie for user '%s' into HTTP headers (error %d)"},
    {146, 'W', 1, "Warning: Could not create an VEXA cookie for user '%s': %s"},
    {147, 'I', 1, "Entering Termination Plugin: Wardex_Term()"},
    {148, 'E', 1, "Server Error: Invalid maximum number of active threads: %d"},
    {149, 'E', 1, "Server Error: Could not lock the thread table"},
    {150, 'I', 1, "Terminating Gravholt Plug-in for Rimhollow..."},
    {151, 'I', 1, "Exiting Termination Plugin: Wardex_Term()"},
    {152, 'E', 1, "Server Error: Could not allocate memory for thread table"},
    {153, 'D', 6, "ResetThreadHandle(): ThreadId = %d"},
    {154, 'D', 6, "ResetThreadHandle(): Making A New Entry"},
    {155, 'E', 1, "Server Error: Could not create credentials for unauthenticated users"},
    {156, 'E', 1, "Server Error: Could not retrieve credentials for unauthenticated users"},
    {157, 'E', 1, "Server Error: Could not allocate memory for the SSL session table (%lu)"},
    {158, 'E', 1, "Server Error: Could not allocate memory for the user cache table (%lu)"},
    {159, 'E', 1, "Server Error: The thread table is full (%d entries); request refused"},
    {160, 'E', 1, "API failure occured in %s()"},
    {161, 'E', 1, "API error: %s (0x%08x)"},
    {162, 'E', 1, "API failure in %s(): major/minor status 0x%08x / 0x%08x"},
    {163, 'I', 4, "Looking up domain name: %s -> %s"},
    {164, 'E', 1, "API failure occured in LDAP client: %s (%x)"},
    {165, '\0', 0, "Gravholt Plug-in for Rimhollow setValue OK"},
    {166, '\0', 0, "Formatting error - General"},
    // 167 and 169 are this port's own: settings readers refuse what they used to cut.
    {167, '\0', 0, "Formatting error - Value is longer than 255 characters"},
    {168, '\0', 0, "Formatting error - Improper number format"},
    {169, 'E', 1, "Server Error: Line too long in %s(%d)"},
    {170, '\0', 0, "succeeded"},
    {171, '\0', 0, "failed"},
    {172, '\0', 0, "secure"},
    {173, '\0', 0, "non-secure"},
    {174, '\0', 0, "reverse proxy"},
    {175, '\0', 0, "forward proxy"},
    {176, '\0', 0, "junction"},
    {178, '\0', 0, "referring URL"},
    {179, '\0', 0, "junction cookie"},
    {180, '\0', 0, "session"},
    {182, '\0', 0, "VEXA cookie has expired"},
    {183, 'I', 1, "Denying access for abbreviated WIN32 short file name"},
    {184, 'E', 1, "Server Error: Could not initialize the Palisar cookie module using key file: %s (error = %d)"},
    {185, 'I', 1, "Initialization of Palisar cookie module succeeded"},
    {186, 'E', 1, "Server Error: Could not use the '%s' SSO entry because the Palisar cookie module is disabled"},
    {187, 'I', 3, "Found Palisar credential cookie.  Decrypting credential cookie..."},
    {188, 'W', 1, "Warning: Could not extract user from credential cookie because Palisar cookie has expired"},
    {189, 'W', 1, "Warning: Could not extract user from credential cookie (error = %d)"},
    {190, 'I', 4, "No Palisar credential cookie was found for single sign-on"},
    {191, 'I', 4, "No Palisar credential cookie was found in HTTP headers"},
    {192, 'I', 4, "No Palisar credential timer cookie was found in HTTP headers"},
    {193, 'I', 4, "Palisar credential timer cookie has expired"},
    {194, 'I', 3, "Creating Palisar credential and timer cookies..."},
    {195, 'D', 3, "Inserting browser and server credential cookies:\n\n%s=%s\n"},
    {196, 'D', 3, "Inserting browser credential timer cookie:  %s=%s"},
    {197, 'I', 3, "Successfully inserted Palisar cookie for user '%s' into HTTP headers"},
    {198, 'W', 1, "Warning: Could not insert Palisar cookie for user '%s' into HTTP headers (error = %d)"},
    {199, 'W', 1, "Warning: Could not create a Palisar cookie for user '%s' (error = %d)"},
    {200, 'W', 1, "Warning: Could not add Xoda extended attributes to user's credentials"},
    {201, 'I', 1, "Authenticating user '%s' through Xoda module"},
    {202, 'E', 1, "Server Error: Xoda module failed authentication with error code 0x%lx"},
    {203, 'E', 1, "Server Error: Xoda module failed change password request with error code 0x%lx"},
    {204, 'E', 1, "Server Error: Could not initialize Xoda module using parameter: '%s' (error = 0x%lx)"},
    {205, 'I', 1, "Initialization of Xoda module succeeded"},
    {206, 'I', 2, "Looking up user's certificate distinguished name using XODA module..."},
    {207, 'I', 2, "XODA authentication for certificate user succeeded"},
    {208, 'I', 2, "XODA authentication for certificate user failed (error = 0x%lx)"},
    {209, 'I', 1, "Terminating Xoda module..."},
    {210, 'I', 1, "Denying access for an invalid or improperly encoded URL request"},
    {211, 'I', 3, "Wardex_Datamorph(): Find and replace filter for '%s' in data stream %s"},
    // 212 is this port's own: a settings file that cannot be opened, with the system's reason.
    {212, 'E', 1, "Server Error: Could not open %s: %s"},

    // The object space manager: every message is written with letter I and level 1.
    {500, 'I', 1, "\nGravholt Plug-in for Rimhollow Object Space Manager\n"},
    {501, 'I', 1,
     "Syntax: qevosm {-start | -stop | -run | -file [output file]}\n"
     "               [-infile <input file>] [-logging [log file]] [-clean]\n"
     "               [-force [branch]] [-fast] [-skiperrors] [-verbose]\n"},
    {502, 'I', 1, "Logging into the Gravholt Policy Server..."},
    {503, 'I', 1, "Successfully logged into the Gravholt Policy Server\n"},
    {504, 'I', 1,
     "-----------------------------------------------------------------------------------"},
    {505, 'I', 1, "Gravholt Plug-in for Rimhollow Object Space Manager daemon has been started"},
    {506, 'I', 1, "Gravholt Plug-in for Rimhollow Object Space Manager daemon has been stopped"},
    {507, 'I', 1, "Updating session ticket (SSL session has expired)..."},
    {508, 'I', 1, "Started examining the object space..."},
    {509, 'I', 1, "  - Discarding obsolete entries from the (%s) object space"},
    {510, 'I', 1, "Finished examining the object space"},
    {511, 'I', 1, "Started updating the object space..."},
    {512, 'I', 1, "  - Updating the (%s%s) object space"},
    {513, 'I', 1, "    - Querying the object space..."},
    {514, 'I', 1, "    - Completed object space query"},
    {515, 'I', 1, "    - Adding entry: %s"},
    {516, 'I', 1, "    - Removing entry: %s"},
    {517, 'I', 1, "    - Updating entry: %s"},
    {518, 'I', 1, "Finished updating the object space"},
    {519, '\0', 0, "Unrecognized domain name"},
    {520, '\0', 0, "Connection refused"},
    {521, '\0', 0, "Misformatted URL"},
    {522, '\0', 0, "General failure"},
    {530, 'I', 1, "Error: No administrator userid and password was specified to update the object space"},
    {531, 'I', 1, "Error: Failed to create output file %s"},
    {532, 'I', 1, "Error: Failed to create log file %s"},
    {533, 'I', 1, "Error: Failed to open configuration file %s"},
    {534, 'I', 1, "Error: Failed to read configuration file %s"},
    {535, 'I', 1, "Error: Failed to retrieve dirquery information"},
    {536, 'I', 1, "Error: Gravholt Plug-in for Rimhollow Object Space Manager daemon is not running"},
    {537, 'I', 1, "Error: Gravholt Plug-in for Rimhollow Object Space Manager daemon is already running"},
    {538, 'I', 1, "Error: Failed to create named event %s"},
    {543, 'I', 1, "Error: The query command '%s' for '%s' is misformatted"},
    {544, 'I', 1, "The correct syntax is: http://server/cgi-bin/dirquery?dirlist=/[dir]"},
    {545, 'I', 1, "Error: Failed to allocate memory"},
    {546, 'I', 1, "Error: The query command '%s' for '%s' failed with the following response:\n%s"},
    {547, 'I', 1, "Error: The query command '%s' for '%s' failed with error code: %d (%s)"},
    {548, 'I', 1, "Error: The query command '%s' for '%s' failed because the response was incorrectly formatted"},
    {549, 'I', 1, "Error: The query command '%s' for '%s' returned an invalid response code of %d"},
    {550, 'I', 1, "Error: Failed to write entry to output file %s"},
};

// Taken from the array itself, so a new row is counted without any edit here. It counts rows, not
// numbers: the gaps in the numbering make it smaller than kHighest.
inline constexpr size_t kCount = sizeof kMessages / sizeof kMessages[0];
// The last position is kCount - 1, so at the largest count allowed, 32767, it is 32766 and still
// fits an int16_t. Past that range the cast in BuildPositions would turn positions negative
// without an error, and position 65535 would become -1, the mark for a missing message. Stopping
// the build here keeps a valid row from being reported as absent.
static_assert(kCount < 32768, "table positions are kept in 16 bits");

// Numbers to table positions, built by the compiler: every log call, also one its gate then
// drops, looks its message up first, and one of a constant number finds it as it compiles.
constexpr int32_t HighestNumber() {
  // Starting at 0 means that even a table without rows would give a valid upper bound, and that
  // the array sized from it has at least one slot.
  int32_t highest = 0;
  // Goes through all rows instead of taking the last one, so the bound stays right even if a row
  // is added out of order. With the present table it ends at 550.
  for (const WardexMessage& m : kMessages) highest = m.number > highest ? m.number : highest;
  return highest;
}
// Has to be a compile-time constant because it sizes the array in Positions. It follows the table
// by itself, but one far-off number makes the array grow over the whole gap: a row numbered 30000
// would need 30001 slots of two bytes, about 60 KB, however few rows there are.
inline constexpr int32_t kHighest = HighestNumber();
// Negative so that it cannot be mistaken for a row. Zero would not do as the mark, because
// position 0 is a real row, the one for number 1.
inline constexpr int16_t kNoMessage = -1;

// Maps a message number straight to its row, which makes a lookup one array read instead of a
// search through the table. The array is wrapped in a struct because a C++ function cannot return
// a bare array, and BuildPositions hands its result back by value.
struct Positions {
  // Indexed by message number, with the row's position as the value. The extra slot is needed
  // because kHighest is itself an index: with 550 as the highest number the slots run from 0 to
  // 550, 551 in all. Two bytes a slot keep the array near 1 KB.
  int16_t at[kHighest + 1];
};

// Builds the index in two passes: first all slots are marked as missing, then each row enters its
// position under its number. The order matters, since marking afterwards would wipe the entries.
// Neither pass relies on the rows being sorted.
constexpr Positions BuildPositions() {
  // The braces zero the array. Before C++20 a constexpr function may not declare a variable
  // without initializing it, so this is needed although the next loop overwrites all the slots.
  Positions p{};
  // Includes kHighest, hence the <=. Without this pass the unused numbers would keep the value 0,
  // and Find(5) would answer with the row of message 1 instead of null.
  for (int32_t n = 0; n <= kHighest; ++n) p.at[n] = kNoMessage;
  // For i = 4 the row's number is 8, so at[8] becomes 4, while at[5] to at[7] keep kNoMessage. If
  // two rows had the same number, the later one would take the slot and the earlier one could no
  // longer be found by number, though it would still be in the table. A negative number would
  // index outside the array, which the compiler must reject while evaluating a constant, so such a
  // row stops the build.
  for (size_t i = 0; i < kCount; ++i) p.at[kMessages[i].number] = static_cast<int16_t>(i);
  return p;
}
// Being constexpr, it is worked out during the build and is ready before any constructor of a
// static object runs, so a lookup made that early already works. Being inline, it is one object
// shared by the sources that include this header.
inline constexpr Positions kPositions = BuildPositions();


// FindWardexMessage, for calls the compiler can work out.
constexpr const WardexMessage* Find(int32_t number) {
  // Both bounds are checked before the array is read, so any int32_t may be passed, including
  // negative numbers and ones above the table such as 551. Null is an ordinary answer here and
  // callers have to handle it: LogMessageGate then gates the line as letter 'E', level 1 and
  // passes on kUnknownLogMessage.
  if (number < 0 || number > kHighest) return nullptr;
  // A number within the bounds may still be unused, so this value must be compared with kNoMessage
  // before it serves as a position; as an index, -1 would point before the table.
  const int16_t at = kPositions.at[number];
  // Find(8) reads position 4 and returns the address of the fifth row, while Find(5) and Find(0)
  // read kNoMessage and return null. The pointer stays valid for the whole run of the program,
  // which is what lets LogMessageGate hand it on to LogMessagePassed without a second lookup.
  return at == kNoMessage ? nullptr : &kMessages[at];
}

}  // namespace wardex_messages

// The entry of a number, or null. The table is sorted by number.
const WardexMessage* FindWardexMessage(int32_t number);
// Gives the first row and, if count is not null, stores the number of rows there. The rows lie
// next to each other with no end marker, so a caller that walks them needs the count. An index
// into the result is a position and not a message number: element 5 is message 9. To get a message
// by its number, use FindWardexMessage. Rows with a '\0' letter are included, so a caller that
// wants log messages alone has to skip them.
const WardexMessage* WardexMessageTable(size_t* count);
