#include "app/StatusPage.h"

#include "app/StatusReport.h"

std::string StatusPage::Html(time_t) const
{
    (void)app_;
    std::string text;
    for (char c : report_.Summary()) {
        switch (c) {
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        case '&': text += "&amp;"; break;
        case '"': text += "&quot;"; break;
        default: text += c;
        }
    }
    return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>状态</title></head><body><pre>" +
           text + "</pre></body></html>\n";
}
