// The information property list of personal-bridge, embedded in the executable in its own
// section, ".info_plist", where the home platform's privacy prompts and the desktop application
// look for the program's identity and the reasons it gives for reading personal data.
//
// Code signing, the hardened runtime and the entitlements for calendars and the address book that
// go with it on the home platform have no counterpart here.

[[gnu::used, gnu::section(".info_plist")]] static const char kInfoPlist[] =
    R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>personal-bridge</string>
	<key>CFBundleName</key>
	<string>Velnor</string>
	<key>CFBundleDisplayName</key>
	<string>Velnor</string>
	<key>CFBundleVersion</key>
	<string>1</string>
	<key>CFBundleShortVersionString</key>
	<string>1.0</string>
	<key>NSCalendarsFullAccessUsageDescription</key>
	<string>Velnor reads selected calendars when you ask private questions. It does not create or change events.</string>
	<key>NSCalendarsUsageDescription</key>
	<string>Velnor reads selected calendars when you ask private questions. It does not create or change events.</string>
	<key>NSRemindersFullAccessUsageDescription</key>
	<string>Velnor reads selected reminder lists when you ask private questions. It does not create or change reminders.</string>
	<key>NSRemindersUsageDescription</key>
	<string>Velnor reads selected reminder lists when you ask private questions. It does not create or change reminders.</string>
	<key>NSContactsUsageDescription</key>
	<string>Velnor searches names, companies and roles in your selected Contacts accounts for private questions. It does not read email addresses or phone numbers, or change contacts.</string>
</dict>
</plist>
)plist";
