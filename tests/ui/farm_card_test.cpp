// The Notifications page's FARM card: what it writes into `farm_sources`, and what it refuses.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "core/config.h"
#include "support/temp_home.h"
#include "ui/components/farm_card.h"
#include "ui/pages/notifications_page.h"

namespace talvex {
namespace {

TEST(FarmCard, WritesTheFirstSourceKeepsItsIdAndRemovesItWhenEmptied) {
  test::TempHome home;
  Record settings = DEFAULT_CONFIG();
  NotificationsPage page(settings);
  FarmCard* card = page._farm;
  ASSERT_NE(card, nullptr);
  int saves = 0;
  QObject::connect(&page, &NotificationsPage::save_config, [&](const Record&) { ++saves; });
  EXPECT_EQ(card->_fields.at("password")->echoMode(), QLineEdit::Password);

  // One of the two addresses alone is not a source.
  card->_fields.at("manager_url")->setText(QStringLiteral(" http://manager:8080 "));
  EXPECT_FALSE(card->save());
  EXPECT_FALSE(card->_note->isHidden());
  EXPECT_EQ(saves, 0);

  card->_fields.at("broker_url")->setText(QStringLiteral("mqtt://broker:1883"));
  card->_fields.at("password")->setText(QStringLiteral(" p w "));
  card->_fold->setChecked(false);
  card->_save_btn->click();
  ASSERT_EQ(saves, 1);
  ASSERT_TRUE(settings["farm_sources"].is_array());
  ASSERT_EQ(settings["farm_sources"].size(), 1u);
  const Record entry = settings["farm_sources"][0];
  EXPECT_EQ(entry["type"], "flamenco");
  EXPECT_EQ(entry["manager_url"], "http://manager:8080");
  EXPECT_EQ(entry["broker_url"], "mqtt://broker:1883");
  // A password is taken as typed.
  EXPECT_EQ(entry["password"], " p w ");
  EXPECT_EQ(entry["fold_sequences"], false);
  EXPECT_FALSE(entry.contains("topic_prefix"));
  const std::string id = entry["id"];
  EXPECT_FALSE(id.empty());

  // Nothing changed: nothing saved. A page made from the record shows it again.
  EXPECT_TRUE(card->save());
  EXPECT_EQ(saves, 1);
  NotificationsPage again(settings);
  EXPECT_EQ(again._farm->_fields.at("manager_url")->text(), "http://manager:8080");
  EXPECT_FALSE(again._farm->_fold->isChecked());
  card->_fields.at("topic_prefix")->setText(QStringLiteral("studio"));
  EXPECT_TRUE(card->save());
  EXPECT_EQ(settings["farm_sources"][0]["id"], id);
  EXPECT_EQ(settings["farm_sources"][0]["topic_prefix"], "studio");

  card->_fields.at("manager_url")->clear();
  card->_fields.at("broker_url")->clear();
  EXPECT_TRUE(card->save());
  EXPECT_TRUE(settings["farm_sources"].empty());
  EXPECT_EQ(saves, 3);
}

}  // namespace
}  // namespace talvex
