/*
 * Runs zelkaerror over a table of codes and compares each returned string with the expected text;
 * codes without a text of their own, such as 1 or ERR_STATFS, give "Error " plus the number.
 */
#include "lib/error_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(ErrorText, KnownAndUnknownCodes) {
    struct Case { int code; const char* text; };
    const Case cases[] = {
        {0, "Success"},
        {ERR_XML_SYNTAX, "unexpected XML tag or syntax"},
        {ERR_FGETS, "gets()/fgets() failedj"},
        {ERR_KILL, "kill() or TerminateProcess() failed"},
        {ERR_TIMEOUT, "timeout"},
        {ERR_STATFS, "Error -236"},
        {ERR_DUPLICATE_NAME, "Error -220"},
        {-225, "file name is empty or has '..'"},
        {504, "HTTP gateway timeout"},
        {1, "Error 1"},
        {ERR_RETRY_LATER, "Error -1000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(zelkaerror(c.code)), c.text) << c.code;
    }
}
