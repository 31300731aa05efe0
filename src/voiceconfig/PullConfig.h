#pragma once
// The configuration pull: asks the backend for the three voice sections (action 3001,
// "key_list") and hands each section of the reply to its parser. With the debug switch
// "localconfig" the reply is read from "qmvoicesrv.json.txt" in the program folder instead.

#include <string>

#include "backend/EnvelopeOptions.h"
#include "shell/ErrorCode.h"
#include "backend/IHttpClient.h"

// Result of a pull: 0 = the exchange took place (the message says when its reply could
// not be used); otherwise the client's error value.
class ECodeEx : public ErrorCode {
public:
    using ErrorCode::ErrorCode;
};

class PullTarget;

// With the program's switches, folder and key in `opts`; the sections go into `target`.
ECodeEx PullConfig(ZaZaza::IHttpClient& client, const std::string& path, const EnvelopeOptions& opts,
                   PullTarget& target);
