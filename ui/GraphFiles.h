#pragma once

#include <vector>

#include <QByteArray>
#include <QChar>
#include <QImage>
#include <QLocale>
#include <QString>

#include "engine/Controller.h"

namespace ui {

// Where the decimal separator is a comma the list separator cannot be one too.
QChar CsvListSeparator(const QLocale& locale);
// The locale's short date and long time (without the zone, which the records do not carry).
QString CsvTime(const QDateTime& time, const QLocale& locale);
// One line per record: time, incoming bytes, outgoing bytes; CR LF after each; UTF-8.
QByteArray TrafficCsv(const std::vector<engine::TTimedData>& records, const QLocale& locale);
// A Windows bitmap with 32 bits per pixel, bottom row first, as every bitmap reader takes it.
QByteArray Bitmap32(const QImage& image);
// Writes the bytes to a new or truncated file; throws std::runtime_error with the system's message.
void WriteWholeFile(const QString& path, const QByteArray& bytes);

}  // namespace ui
