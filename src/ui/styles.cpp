/*
 * Holds the two colour palettes and turns a palette into one Qt style sheet, rule by rule, in an
 * order the cascade depends on. theme_in_force finds which palette is in force by comparing a
 * widget's or the application's sheet with sheets built once from each palette, so code that
 * paints by hand can use the same colours. set_tone switches a label's colour rule through a
 * dynamic property. The monospace helpers give a font list that falls back to a fixed-pitch face
 * the system picks.
 */
#include "ui/styles.h"

#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QStringList>
#include <QStyle>
#include <QVariant>
#include <QWidget>

#include <initializer_list>
#include <string_view>

#include "common/palette.h"
#include "ui/assets.h"
#include "ui/fonts.h"

namespace talvex {

namespace {

// Copies the UTF-8 bytes of the view by its length, so the view need not end in a null.
QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Reads a colour of the shared palette by key, passing an empty default.
QString from_p(std::string_view key) {
  return qs(P.get(key, ""));
}

}  // namespace

// Every text the sheets draw reads at 4.5:1 or more against what it is drawn on (WCAG AA): the
// fills behind white text are the shared accents taken the least step darker that passes, and
// accent-coloured text has a shade of its own per theme.
const ThemePalette& DARK_THEME() {
  // The neutrals of the dark theme are the shared palette's.
  static const ThemePalette theme{
      .bg = from_p("bg"),
      .surface = from_p("surface"),
      .surface2 = from_p("surface2"),
      .card_bg = QStringLiteral("rgba(30, 30, 32, 0.4)"),
      .border = from_p("border"),
      .fg = from_p("fg"),
      .subtext = from_p("subtext"),
      .accent = QStringLiteral("#0072EF"),
      .acc_hover = QStringLiteral("#3E74D1"),
      .green = QStringLiteral("#24883D"),
      .red = QStringLiteral("#DF342A"),
      .red_hover = QStringLiteral("#DA3B32"),
      .accent_text = QStringLiteral("#2C91FF"),
      .warning_text = QStringLiteral("#FFA500"),
      .ok_text = QStringLiteral("#4CAF50"),
      .error_text = QStringLiteral("#FF544A"),
      .close_icon_path = get_asset_path(QStringLiteral("close_dark.svg")),
      .spin_up_icon_path = get_asset_path(QStringLiteral("spin_up_dark.svg")),
      .spin_down_icon_path = get_asset_path(QStringLiteral("spin_down_dark.svg")),
  };
  // Built on the first call and returned as the same object afterwards, so theme_in_force can hand
  // out its address and callers may compare it.
  return theme;
}

// Sets every neutral itself; the fills match the dark theme's, while each text shade is darker
// than its dark-theme counterpart, to read against the light surfaces.
const ThemePalette& LIGHT_THEME() {
  static const ThemePalette theme{
      .bg = QStringLiteral("#FFFFFF"),
      .surface = QStringLiteral("#F2F2F7"),
      .surface2 = QStringLiteral("#E5E5EA"),
      .card_bg = QStringLiteral("rgba(242, 242, 247, 0.4)"),
      .border = QStringLiteral("#D1D1D6"),
      .fg = QStringLiteral("#121212"),
      .subtext = QStringLiteral("#666666"),
      .accent = QStringLiteral("#0072EF"),
      .acc_hover = QStringLiteral("#3E74D1"),
      .green = QStringLiteral("#24883D"),
      .red = QStringLiteral("#DF342A"),
      .red_hover = QStringLiteral("#DA3B32"),
      .accent_text = QStringLiteral("#0063D0"),
      .warning_text = QStringLiteral("#8F5C00"),
      .ok_text = QStringLiteral("#337435"),
      .error_text = QStringLiteral("#C22D25"),
      .close_icon_path = get_asset_path(QStringLiteral("close_light.svg")),
      .spin_up_icon_path = get_asset_path(QStringLiteral("spin_up_light.svg")),
      .spin_down_icon_path = get_asset_path(QStringLiteral("spin_down_light.svg")),
  };
  return theme;
}

// Appends each rule to one string in call order; between rules of equal specificity Qt uses the
// later one, so moving a rule can change which colour wins.
QString build_stylesheet(const ThemePalette& t) {
  QString sheet;
  // rule("QLabel", {prop("color", "#121212")}) appends "QLabel {\n    color: #121212;\n}\n"; an
  // empty list still writes the braces.
  const auto rule = [&sheet](const char* selector, std::initializer_list<QString> properties) {
    sheet += QLatin1String(selector) + QStringLiteral(" {\n");
    for (const QString& p : properties) sheet += QStringLiteral("    ") + p + QStringLiteral(";\n");
    sheet += QStringLiteral("}\n");
  };
  const auto prop = [](const char* name, const QString& value) {
    return QLatin1String(name) + QStringLiteral(": ") + value;
  };
  const QString transparent = QStringLiteral("transparent");
  const QString white = QStringLiteral("white");
  const QString none = QStringLiteral("none");
  // The family is quoted so a name with spaces stays one family.
  const QString sans = '\'' + qs(SANS) + '\'';
  // Resolved against the fonts installed when the sheet is built.
  const QString mono = monospace_families();
  // px(14) gives "14px"; solid(c) gives "1px solid c", the one-pixel border most widgets share.
  const auto px = [](int n) { return QString::number(n) + QStringLiteral("px"); };
  const auto solid = [](const QString& colour) { return QStringLiteral("1px solid ") + colour; };

  // Windows and dialogs get no fill from the sheet, so whatever they paint themselves is not
  // covered.
  rule("QMainWindow, QDialog, QMessageBox, #AppBackground",
       {prop("background-color", transparent)});
  rule("QMessageBox QLabel", {prop("color", t.fg), prop("background-color", transparent)});
  // Sets font and text colour for every widget; the more specific rules below override parts of
  // it.
  rule("QWidget", {prop("background-color", transparent), prop("color", t.fg),
                   prop("font-family", sans), prop("font-size", px(14))});
  rule("QFrame#Sidebar",
       {prop("background-color", transparent), prop("border-right", solid(t.border))});
  rule("#Card", {prop("background-color", t.card_bg), prop("border", solid(t.border)),
                 prop("border-radius", px(10))});
  // A disabled card keeps its fill and only changes its border colour.
  rule("#Card:disabled", {prop("border", solid(t.surface2))});
  rule("#SectionTitle", {prop("font-size", px(14)), prop("font-weight", "600"),
                         prop("color", t.subtext), prop("text-transform", "uppercase"),
                         prop("letter-spacing", px(1)), prop("margin-bottom", px(8))});
  rule("#MutedText", {prop("color", t.subtext), prop("font-size", px(13))});
  rule("#DisabledBanner",
       {prop("color", t.accent_text), prop("background-color", t.surface2), prop("padding", px(12)),
        prop("border-radius", px(10)), prop("border", solid(t.accent)), prop("font-size", px(13))});
  rule("QLabel", {prop("background-color", transparent)});
  rule("QLabel:disabled", {prop("color", t.subtext)});
  // After the muted-text rule's id, so a muted status line takes its tone too.
  rule("QLabel[tone=\"warning\"], QLabel#MutedText[tone=\"warning\"]",
       {prop("color", t.warning_text)});
  rule("QLabel[tone=\"ok\"], QLabel#MutedText[tone=\"ok\"]", {prop("color", t.ok_text)});
  rule("QLabel[tone=\"error\"], QLabel#MutedText[tone=\"error\"]", {prop("color", t.error_text)});
  rule("QLineEdit",
       {prop("background-color", t.surface2), prop("border", solid(t.border)),
        prop("border-radius", px(10)), prop("padding", "10px 14px"), prop("color", t.fg),
        prop("selection-background-color", t.accent), prop("selection-color", white)});
  // Focus changes the border's colour but not its width, so the field does not shift.
  rule("QLineEdit:focus",
       {prop("border", solid(t.accent_text)), prop("background-color", t.surface)});
  rule("QLineEdit:disabled", {prop("background-color", t.surface), prop("color", t.subtext),
                              prop("border", solid(t.surface2))});
  // A list to pick from where the choices are many (the history's folders).
  rule("QComboBox",
       {prop("background-color", t.surface2), prop("border", solid(t.border)),
        prop("border-radius", px(8)), prop("padding", "6px 10px"), prop("color", t.fg)});
  rule("QComboBox:focus", {prop("border", "2px solid " + t.accent_text)});
  rule("QComboBox QAbstractItemView",
       {prop("background-color", t.surface), prop("color", t.fg), prop("border", solid(t.border)),
        prop("selection-background-color", t.accent), prop("selection-color", white)});
  // Spin boxes and time editors look like the line edits, with their step arrows on the right.
  const auto url = [](const QString& path) { return QStringLiteral("url(") + path + ')'; };
  // The 24 px right padding leaves room for the 20 px step buttons, which sit inside the border
  // box.
  rule("QAbstractSpinBox",
       {prop("background-color", t.surface2), prop("border", solid(t.border)),
        prop("border-radius", px(8)), prop("padding", "6px 24px 6px 10px"), prop("color", t.fg),
        prop("selection-background-color", t.accent), prop("selection-color", white)});
  rule("QAbstractSpinBox:focus",
       {prop("border", solid(t.accent_text)), prop("background-color", t.surface)});
  rule("QAbstractSpinBox:disabled", {prop("background-color", t.surface), prop("color", t.subtext),
                                     prop("border", solid(t.surface2))});
  // Both buttons take their position from the border box and have no border or fill of their own
  // until hovered.
  rule("QAbstractSpinBox::up-button, QAbstractSpinBox::down-button",
       {prop("subcontrol-origin", "border"), prop("width", px(20)), prop("border", none),
        prop("background-color", transparent)});
  rule("QAbstractSpinBox::up-button",
       {prop("subcontrol-position", "top right"), prop("border-top-right-radius", px(8))});
  rule("QAbstractSpinBox::down-button",
       {prop("subcontrol-position", "bottom right"), prop("border-bottom-right-radius", px(8))});
  rule("QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover",
       {prop("background-color", t.border)});
  // Each theme has its own arrow images; the disabled and "off" images below are shared by both
  // themes.
  rule("QAbstractSpinBox::up-arrow",
       {prop("image", url(t.spin_up_icon_path)), prop("width", px(10)), prop("height", px(10))});
  rule("QAbstractSpinBox::down-arrow",
       {prop("image", url(t.spin_down_icon_path)), prop("width", px(10)), prop("height", px(10))});
  // "off": the value is at that end of its range.
  rule("QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::up-arrow:off",
       {prop("image", url(get_asset_path(QStringLiteral("spin_up_disabled.svg"))))});
  rule("QAbstractSpinBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:off",
       {prop("image", url(get_asset_path(QStringLiteral("spin_down_disabled.svg"))))});
  // Plain buttons have a 1 px border and 10/18 px padding, the sizes the focus rules below keep.
  rule("QPushButton", {prop("background-color", t.surface2), prop("border", solid(t.border)),
                       prop("border-radius", px(10)), prop("padding", "10px 18px"),
                       prop("font-weight", "500"), prop("color", t.fg)});
  rule("QPushButton:hover", {prop("background-color", t.border)});
  rule("QPushButton:pressed", {prop("background-color", t.surface2)});
  rule("QPushButton:disabled", {prop("background-color", t.surface), prop("color", t.subtext),
                                prop("border", solid(t.surface2))});
  // Variants are picked by a "variant" dynamic property; a button without a matching variant draws
  // as a plain one.
  rule("QPushButton[variant=\"accent\"]",
       {prop("background-color", t.accent), prop("color", white), prop("border", none)});
  rule("QPushButton[variant=\"accent\"]:hover", {prop("background-color", t.acc_hover)});
  // Matched through the Sidebar object name: the navigation buttons lose their frame, and
  // "checked" marks the current page with the accent fill.
  rule("QFrame#Sidebar QPushButton",
       {prop("background-color", transparent), prop("border", none), prop("border-radius", px(8)),
        prop("padding", "8px 14px"), prop("font-weight", "500"), prop("color", t.fg),
        prop("text-align", "left")});
  rule("QFrame#Sidebar QPushButton:hover", {prop("background-color", t.surface2)});
  rule("QFrame#Sidebar QPushButton:checked",
       {prop("background-color", t.accent), prop("color", white)});
  rule("QPushButton[variant=\"positive\"]",
       {prop("background-color", t.green), prop("color", white), prop("border", none)});
  rule("QPushButton[variant=\"danger\"]",
       {prop("background-color", t.red), prop("color", white), prop("border", none)});
  rule("QPushButton[variant=\"danger\"]:hover", {prop("background-color", t.red_hover)});
  // The filled variants come after the plain disabled rule and would win over it: a locked START
  // must not look pressable.
  rule(
      "QPushButton[variant=\"accent\"]:disabled, QPushButton[variant=\"positive\"]:disabled, "
      "QPushButton[variant=\"danger\"]:disabled",
      {prop("background-color", t.surface), prop("color", t.subtext),
       prop("border", solid(t.surface2))});
  // Keyboard focus: a 2 px ring in place of the border, the padding 1 px less so nothing moves.
  // On the filled variants the ring takes the text colour, which stands out against the fill.
  const QString ring = QStringLiteral("2px solid ");
  // Vertically, 1 px border + 10 px padding = 2 px ring + 9 px = 11 px; across, 1 + 18 = 2 + 17 =
  // 19 px.
  rule("QPushButton:focus", {prop("border", ring + t.accent_text), prop("padding", "9px 17px")});
  // The filled variants have no border, so their edge is padding alone: 10 = 2 + 8 px vertically
  // and 18 = 2 + 16 px across.
  rule(
      "QPushButton[variant=\"accent\"]:focus, QPushButton[variant=\"positive\"]:focus, "
      "QPushButton[variant=\"danger\"]:focus",
      {prop("border", ring + t.fg), prop("padding", "8px 16px")});
  // Sidebar buttons also have no border: 8 = 2 + 6 px vertically and 14 = 2 + 12 px across.
  rule("QFrame#Sidebar QPushButton:focus",
       {prop("border", ring + t.accent_text), prop("padding", "6px 12px")});
  // On the checked accent fill an accent-text ring would hardly show, so it takes the foreground
  // colour, as on the filled variants.
  rule("QFrame#Sidebar QPushButton:checked:focus", {prop("border", ring + t.fg)});
  rule("QCheckBox",
       {prop("spacing", px(8)), prop("color", t.fg), prop("background-color", transparent)});
  // The 18 px indicator with a 4 px radius is a rounded square; the radio rule below uses 9 px to
  // make a circle.
  rule("QCheckBox::indicator",
       {prop("width", px(18)), prop("height", px(18)), prop("border-radius", px(4)),
        prop("border", solid(t.border)), prop("background-color", t.surface2)});
  // No check-mark image: the filled indicator is the mark. Not url(none), which draws the same but
  // has Qt open a file called "none" and load every image plugin to guess its format.
  rule("QCheckBox::indicator:checked", {prop("background-color", t.accent),
                                        prop("border", solid(t.accent)), prop("image", "none")});
  // Disabled indicators drop the accent even when checked, since this rule comes after the checked
  // one.
  rule("QCheckBox::indicator:disabled",
       {prop("background-color", t.surface), prop("border", solid(t.surface2))});
  rule("QCheckBox::indicator:focus, QRadioButton::indicator:focus",
       {prop("border", solid(t.accent_text))});
  // Check boxes whose "mono" property is true use the monospace family list.
  rule("QCheckBox[mono=\"true\"]", {prop("font-family", mono)});
  rule("QRadioButton",
       {prop("spacing", px(8)), prop("color", t.fg), prop("background-color", transparent)});
  rule("QRadioButton::indicator",
       {prop("width", px(18)), prop("height", px(18)), prop("border-radius", px(9)),
        prop("border", solid(t.border)), prop("background-color", t.surface2)});
  // As with check boxes, the checked radio has no inner dot; the accent fill is the mark.
  rule("QRadioButton::indicator:checked",
       {prop("background-color", t.accent), prop("border", solid(t.accent))});
  rule("QRadioButton::indicator:disabled",
       {prop("background-color", t.surface), prop("border", solid(t.surface2))});
  // A one-pixel circle changes too few pixels to be seen; the ring is thicker at the same size.
  rule("QRadioButton::indicator:focus",
       {prop("border", ring + t.accent_text), prop("width", px(16)), prop("height", px(16))});
  // Lists, tables and text views share one framed surface; the alternate colour shows only in
  // views that turn on alternating rows.
  rule("QListWidget, QTableWidget, QTextEdit, QTextBrowser",
       {prop("background-color", t.surface), prop("border", solid(t.border)),
        prop("border-radius", px(10)), prop("padding", px(4)),
        prop("alternate-background-color", t.surface2)});
  rule("QListWidget:focus, QTableWidget:focus, QTextEdit:focus, QTextBrowser:focus",
       {prop("border", solid(t.accent_text))});
  // Only list widgets get a selection colour here; the other views keep the style's own.
  rule("QListWidget::item:selected",
       {prop("background-color", t.accent), prop("color", white), prop("border-radius", px(6))});
  // A 10 px bar with a 5 px radius has fully rounded ends; the step buttons below get no border
  // and no fill.
  rule("QScrollBar:vertical",
       {prop("border", none), prop("background", t.surface), prop("width", px(10)),
        prop("border-radius", px(5)), prop("margin", "0px 0px 0px 0px")});
  rule("QScrollBar::handle:vertical",
       {prop("background", t.border), prop("min-height", px(20)), prop("border-radius", px(5))});
  rule("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
       {prop("border", none), prop("background", none)});
  rule("QHeaderView", {prop("background-color", t.surface2)});
  rule("QHeaderView::section",
       {prop("background-color", t.surface2), prop("color", t.fg), prop("padding", "8px 12px"),
        prop("border", solid(t.border)), prop("font-weight", "600")});
  // Tabs drop their bottom border so the selected tab joins the pane below without a line.
  rule("QTabBar::tab", {prop("background-color", t.surface2), prop("color", t.fg),
                        prop("padding", "8px 16px"), prop("border", solid(t.border)),
                        prop("border-bottom", none), prop("border-top-left-radius", px(8)),
                        prop("border-top-right-radius", px(8)), prop("margin-right", px(2))});
  // The selected tab stands out through its surface fill and the accent text shade, not through
  // its size.
  rule("QTabBar::tab:selected", {prop("background-color", t.surface), prop("color", t.accent_text),
                                 prop("font-weight", "600")});
  // The bar takes the keyboard on its current tab; the thicker ring keeps the tab's size.
  rule("QTabBar::tab:selected:focus",
       {prop("border", ring + t.accent_text), prop("border-bottom", none),
        prop("padding", "7px 15px 8px 15px")});
  // The pane has no frame; the 10 px top padding keeps its content off the tabs.
  rule("QTabWidget::pane",
       {prop("border", none), prop("background-color", transparent), prop("padding-top", px(10))});
  // The close image is chosen per theme, like the spin arrows.
  rule("QTabBar::close-button",
       {prop("image", QStringLiteral("url(") + t.close_icon_path + ')'),
        prop("background-color", transparent), prop("border-radius", px(4)), prop("padding", px(4)),
        prop("margin-right", px(6))});
  rule("QTabBar::close-button:hover", {prop("background-color", t.surface2)});
  // The status bar is kept at least 28 px high, so its dots and labels do not crowd it.
  rule("QStatusBar", {prop("background-color", t.surface), prop("border-top", solid(t.border)),
                      prop("color", t.subtext), prop("font-size", px(12)),
                      prop("min-height", px(28)), prop("padding", "2px 10px")});
  rule("#StatusDot", {prop("font-size", px(14)), prop("font-weight", "bold"),
                      prop("margin-right", px(6)), prop("color", t.subtext)});
  rule("#ConnectionLabel", {prop("color", t.subtext), prop("font-size", px(11))});
  // Switching a dot between these two object names takes effect only once the style polishes it
  // again, as set_tone does for its property.
  rule("#ConnectionDotLive", {prop("color", t.green), prop("font-size", px(14))});
  rule("#ConnectionDotOffline", {prop("color", t.red), prop("font-size", px(14))});
  rule("#StatusText", {prop("font-size", px(13)), prop("color", t.fg), prop("font-weight", "500")});
  rule("#CompanyFooter", {prop("color", t.subtext), prop("font-size", px(12)),
                          prop("padding", "4px 8px"), prop("border-radius", px(6))});
  rule("#CompanyFooter:hover",
       {prop("color", t.accent_text), prop("background-color", t.surface2)});
  // The footer logo sits on a fixed near-black tile in both themes.
  rule("#CompanyFooterLogo", {prop("background-color", "#121212"), prop("border-radius", px(2)),
                              prop("padding", px(2)), prop("border", "1px solid #121212")});
  return sheet;
}

// Tells which palette a widget is drawn with by walking up from it to the first ancestor whose
// whole sheet equals one of the two built sheets, then trying the application's sheet. Returns
// null when nothing matches, including a sheet built from any other palette.
const ThemePalette* theme_in_force(const QWidget* widget) {
  // Built once: the sheets never change while the program runs.
  static const QString dark = build_stylesheet(DARK_THEME());
  static const QString light = build_stylesheet(LIGHT_THEME());
  // Comparing whole sheets relies on build_stylesheet giving the same text for the same palette
  // within a run; an empty sheet is turned away before any comparison.
  const auto theme_of = [](const QString& sheet) -> const ThemePalette* {
    if (sheet.isEmpty()) return nullptr;
    if (sheet == dark) return &DARK_THEME();
    if (sheet == light) return &LIGHT_THEME();
    return nullptr;
  };
  // A widget's own short sheet (a font, a colour) is skipped on the way up.
  for (const QWidget* w = widget; w; w = w->parentWidget())
    if (const ThemePalette* theme = theme_of(w->styleSheet())) return theme;
  // qApp is the running application, so this needs a QApplication to exist.
  return theme_of(qApp->styleSheet());
}

// A null tone clears the property, so no tone rule matches and the label returns to its normal
// colour; a tone name with no rule also leaves the normal colour.
void set_tone(QWidget* label, const char* tone) {
  label->setProperty("tone", tone ? QVariant(QString::fromLatin1(tone)) : QVariant());
  // A changed property takes effect only when the style looks at the widget again.
  label->style()->unpolish(label);
  label->style()->polish(label);
}

// For example, if the MONO family is missing and the monospace hint resolves to a fixed-pitch
// family F, the result lists MONO's name and then F, each quoted; if the name resolves to itself,
// only the first name is listed.
QString monospace_families() {
  const QString family = qs(MONO);
  QFont hinted(family);
  hinted.setStyleHint(QFont::Monospace);
  const QString resolved = QFontInfo(hinted).family();
  QString families = '\'' + family + '\'';
  // Only a fixed-pitch substitute is added, so the list never names a proportional face.
  if (resolved != family && QFontInfo(hinted).fixedPitch())
    families += QStringLiteral(", '") + resolved + '\'';
  return families;
}

// Sets the font twice: first as a QFont carrying the monospace style hint, then as a sheet naming
// the family list and the point size.
void use_monospace_font(QWidget* widget, int points) {
  const QString family = qs(MONO);
  QFont font(family);
  font.setStyleHint(QFont::Monospace);
  font.setPointSize(points);
  widget->setFont(font);
  // The sheet's family and size replace the ones above; the style hint stays, so a system
  // without the family still shows a fixed-pitch face.
  widget->setStyleSheet(
      QStringLiteral("font-family: %1; font-size: %2pt;").arg(monospace_families()).arg(points));
}

}  // namespace talvex
