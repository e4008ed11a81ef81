#include "tamba-i18n/lang.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "log/child.hpp"

namespace tamba::i18n {
namespace {

TEST(Lang, ChineseUntilTheLanguageIsSet) {
  EXPECT_EQ(test::run_in_child([] {
              EXPECT_EQ(i18n_current_lang(), Lang::zh);
              EXPECT_EQ(i18n_pick("中文", "English"), "中文");
              EXPECT_EQ(ctx_cannot_read_text("/a"), "读不了 /a，没有改它");
            }),
            0);
}

struct ParseCase {
  std::string text;
  std::optional<Lang> want;
};

TEST(Lang, ParseSetting) {
  const ParseCase cases[] = {
      {"  Zh-TW  ", Lang::zh},  {"ZH", Lang::zh},
      {"zh_cn", Lang::zh},      {"zh-hans", Lang::zh},
      {"zhongwen", Lang::zh},   {"\u3000zh\u00a0", Lang::zh},
      {"chinese", Lang::en},    {"z", Lang::en},
      {"en", Lang::en},         {"fr_FR", Lang::en},
      {" \u00c9zh", Lang::en},  {"  AUTO  ", std::nullopt},
      {"System", std::nullopt}, {"", std::nullopt},
      {" \t\n", std::nullopt},  {"\u2003auto\u3000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n_parse_lang(c.text), c.want) << "setting '" << c.text << "'";
  }
}

struct EnvCase {
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  Lang want;
};

void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST(Lang, SystemLanguageFromTheEnvironment) {
  const EnvCase cases[] = {
      {"", nullptr, "zh_CN.UTF-8", Lang::zh},
      {"C", nullptr, "zh_CN.UTF-8", Lang::en},
      {nullptr, nullptr, nullptr, Lang::en},
      {nullptr, "   ", "zh_TW", Lang::zh},
      {nullptr, " ZH_cn ", "en_US", Lang::zh},
      {nullptr, "en_GB", "zh_CN", Lang::en},
      {"\xff\xfe", nullptr, "zh_CN", Lang::zh},
      {"  ", "\t", " ", Lang::en},
      {"zh", "en", "en", Lang::zh},
  };
  for (const auto& c : cases) {
    set_or_unset("LC_ALL", c.lc_all);
    set_or_unset("LC_MESSAGES", c.lc_messages);
    set_or_unset("LANG", c.lang);
    EXPECT_EQ(i18n_system_lang(), c.want)
        << (c.lc_all ? c.lc_all : "(unset)") << " / " << (c.lc_messages ? c.lc_messages : "(unset)")
        << " / " << (c.lang ? c.lang : "(unset)");
  }
}

// What the set_language operation does with a user's text.
std::string_view set_language(std::string_view text) {
  const Lang lang = i18n_parse_lang(text).value_or(i18n_system_lang());
  i18n_set_lang(lang);
  return lang_code(lang);
}

TEST(Lang, SetLanguageStoresTheChoiceAndFollowsTheEnvironment) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(set_language("en"), "en");
  EXPECT_EQ(i18n_current_lang(), Lang::en);
  EXPECT_EQ(set_language(" AUTO "), "zh");
  EXPECT_EQ(i18n_current_lang(), Lang::zh);
  ::setenv("LANG", "de_DE", 1);
  EXPECT_EQ(set_language("system"), "en");
  EXPECT_EQ(set_language("Zh-TW"), "zh");
}

TEST(Lang, PickReturnsExactlyOneOfItsTexts) {
  const std::string zh = "你好";
  const std::string en = "hello";
  i18n_set_lang(Lang::en);
  EXPECT_EQ(i18n_pick(zh, en).data(), en.data());
  i18n_set_lang(Lang::zh);
  EXPECT_EQ(i18n_pick(zh, en).data(), zh.data());
}

TEST(Lang, OverrideWinsInsideItsScopeOnly) {
  i18n_set_lang(Lang::zh);
  {
    LangOverride scope(Lang::en);
    EXPECT_EQ(i18n_current_lang(), Lang::en);
    i18n_set_lang(Lang::zh);
    EXPECT_EQ(i18n_current_lang(), Lang::en);
    {
      LangOverride none(std::nullopt);
      EXPECT_EQ(i18n_current_lang(), Lang::zh);
    }
    EXPECT_EQ(current_override(), Lang::en);
  }
  EXPECT_EQ(current_override(), std::nullopt);
  EXPECT_EQ(i18n_current_lang(), Lang::zh);
}

using Wrapper = Result<int> (*)(Result<int>, std::string_view);

struct CtxCase {
  Wrapper wrap;
  std::string en;
  std::string zh;
};

TEST(Lang, ErrorContextWrappers) {
  const CtxCase cases[] = {
      {&ctx_cannot_read<int>, "Couldn't read /x/y; it was left as it is", "读不了 /x/y，没有改它"},
      {&ctx_bad_json<int>, "/x/y isn't valid JSON", "/x/y 不是有效的 JSON"},
      {&ctx_cannot_write<int>, "Couldn't write /x/y; it was left as it is",
       "写不了 /x/y，它没有改动"},
      {&ctx_start<int>, "start /x/y", "start /x/y"},
      {&ctx_server_unreachable<int>, "server unreachable (/x/y)", "server unreachable (/x/y)"},
      {&ctx_connect<int>, "connect /x/y", "connect /x/y"},
  };
  for (const auto& c : cases) {
    for (Lang lang : {Lang::en, Lang::zh}) {
      i18n_set_lang(lang);
      auto failed = c.wrap(Result<int>(Error("No such file or directory")), "/x/y");
      ASSERT_FALSE(failed.ok());
      ASSERT_EQ(failed.error().chain().size(), 2u);
      EXPECT_EQ(failed.error().message(), lang == Lang::en ? c.en : c.zh);
      EXPECT_EQ(failed.error().chain()[1], "No such file or directory");

      auto passed = c.wrap(Result<int>(7), "/x/y");
      ASSERT_TRUE(passed.ok());
      EXPECT_EQ(*passed, 7);
    }
  }
}

TEST(Lang, WrapperChoosesTheLanguageOfTheMomentOfFailure) {
  i18n_set_lang(Lang::zh);
  LangOverride scope(Lang::en);
  auto failed = ctx_cannot_write(Result<void>(Error("disk full")), "a.json");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Couldn't write a.json; it was left as it is");
  const std::string owned = "tambad";
  EXPECT_EQ(ctx_start(Result<void>(Error("e")), owned).error().message(), "start tambad");
}

}  // namespace
}  // namespace tamba::i18n
