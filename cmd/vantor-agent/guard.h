// "vantor-agent guard": the on-access guard child over standard input and
// output.
#pragma once

namespace cli {

// 0 when the input ended after the start; 1 with the error's text on
// standard error. Without an on-access monitor on this platform it always
// ends with status 1.
int RunGuardChild();

}  // namespace cli
