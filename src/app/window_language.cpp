#include "window_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace {

// Where qt_add_translations puts the compiled translations among the resources.
const QString kProgramTranslations = QStringLiteral(":/i18n");
const QString kFallback = QStringLiteral("en");

}  // namespace

CWindowLanguage::CWindowLanguage(const QLocale& locale) {
  if (locale.language() == QLocale::Chinese) {
    shown_ = QStringLiteral("zh_CN");
  } else if (program_.load(locale, QStringLiteral("pixtrim"), QStringLiteral("_"), kProgramTranslations) ||
             program_.load(QStringLiteral("pixtrim_") + kFallback, kProgramTranslations)) {
    shown_ = program_.language();
    QCoreApplication::installTranslator(&program_);
  }
  // Qt's own texts in the language the window shows; none are needed for English.
  const QLocale shownLocale(shown_.isEmpty() ? kFallback : shown_);
  if (qt_.load(shownLocale, QStringLiteral("qtbase"), QStringLiteral("_"),
               QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(&qt_);
}

CWindowLanguage::~CWindowLanguage() {
  QCoreApplication::removeTranslator(&program_);
  QCoreApplication::removeTranslator(&qt_);
}
