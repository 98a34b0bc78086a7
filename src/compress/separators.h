// The separators of the compact fact text, one set for its writer, its
// splitters, the strict check and its readers:
//
//   device_id "." state "." time "|"  { sensor_id ">" state "." unit ":" value "|" }
//   [ "&" geohash "|" ] [ "#" b64url(url) "|" ] [ "@" b64url(msg) ]
//
// A full body puts the sender's "aid;" in front; a template holds the time
// mark in place of the time and a value slot in place of each value.
#pragma once

#include <string_view>

namespace tv {

// Ends the sender's aid in front of a full body's text.
inline constexpr char kAidEnd = ';';
// Between the header's parts, and between a state and its unit.
inline constexpr char kPartDot = '.';
// Closes every segment but the message.
inline constexpr char kSegmentBar = '|';
// Between a sensor's id and its state.
inline constexpr char kSensorMark = '>';
// Between a sensor's unit and its value: the segment's last one.
inline constexpr char kValueColon = ':';
// Open the optional segments.
inline constexpr char kGeohashMark = '&';
inline constexpr char kUrlMark = '#';
inline constexpr char kMessageMark = '@';

// Marks the place of one value in a template.
inline constexpr char kValueSlot = '\x01';
// Marks the place of the time text in a template (its first occurrence).
inline constexpr std::string_view kTimeMark = "{TS}";

}  // namespace tv
