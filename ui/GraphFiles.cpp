/*
 * Produces the traffic graph's exports. TrafficCsv writes the timed records using the locale's
 * list separator and date format. Bitmap32 turns a QImage into an uncompressed 32-bit BMP.
 * WriteWholeFile writes a byte array to a path with POSIX calls and throws std::runtime_error,
 * carrying the path and the system's error text, on failure.
 */
#include "ui/GraphFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QtEndian>

namespace ui {

// A locale whose decimal point is a comma gets ';', so the list separator differs from the decimal
// point.
QChar CsvListSeparator(const QLocale& locale) {
  return locale.decimalPoint() == QStringLiteral(",") ? QLatin1Char(';') : QLatin1Char(',');
}

// Drops zone letters from the locale's long time format, so "h:mm:ss t" becomes "h:mm:ss". The
// result is the short date, a space, then that time.
QString CsvTime(const QDateTime& time, const QLocale& locale) {
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  // The zone letters ("t", "tt") and the blank before them; quoted text is left alone.
  static const QRegularExpression zone(QStringLiteral("\\s*(?<!')\\bt+\\b(?!')"));
  timeFormat.remove(zone);
  return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(time.time(), timeFormat.trimmed());
}

// Each record becomes time, separator, incoming, separator, outgoing, then CRLF. Times are cut to
// whole milliseconds. No records give an empty array.
QByteArray TrafficCsv(const std::vector<engine::TTimedData>& records, const QLocale& locale) {
  const QChar separator = CsvListSeparator(locale);
  QString text;
  for (const engine::TTimedData& record : records) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.Time.time_since_epoch()).count();
    text += CsvTime(QDateTime::fromMSecsSinceEpoch(ms), locale);
    text += separator + QString::number(record.Incoming) + separator + QString::number(record.Outgoing);
    text += QStringLiteral("\r\n");
  }
  return text.toUtf8();
}

// Builds a 14-byte file header and a 40-byte info header, then the pixels bottom row first. Rows
// need no padding at 4 bytes per pixel. A 2 by 3 image has 24 pixel bytes and a file size of 78.
QByteArray Bitmap32(const QImage& source) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  const int width = image.width();
  const int height = image.height();
  const quint32 pixels = static_cast<quint32>(width) * static_cast<quint32>(height) * 4;
  QByteArray bytes(14 + 40, '\0');
  char* header = bytes.data();
  const auto put16 = [](char* at, quint16 value) { qToLittleEndian(value, at); };
  const auto put32 = [](char* at, quint32 value) { qToLittleEndian(value, at); };
  header[0] = 'B';
  header[1] = 'M';
  put32(header + 2, 14 + 40 + pixels);
  put32(header + 10, 14 + 40);
  put32(header + 14, 40);
  put32(header + 18, static_cast<quint32>(width));
  put32(header + 22, static_cast<quint32>(height));  // positive: bottom row first
  put16(header + 26, 1);
  put16(header + 28, 32);
  put32(header + 30, 0);  // no compression
  put32(header + 34, pixels);
  put32(header + 38, 3780);  // 96 dots per inch
  put32(header + 42, 3780);
  bytes.reserve(bytes.size() + static_cast<qsizetype>(pixels));
  for (int y = height - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      char pixel[4];
      put32(pixel, line[x]);  // little-endian ARGB is the bitmap's blue, green, red, alpha
      bytes.append(pixel, 4);
    }
  }
  return bytes;
}

// The loop handles partial writes and retries on EINTR. errno is saved before close, since close
// may change it. A failing close is reported too. The 0666 mode is narrowed by the process umask.
void WriteWholeFile(const QString& path, const QByteArray& bytes) {
  const QByteArray name = path.toLocal8Bit();
  const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const auto fail = [&](int error) {
    throw std::runtime_error(path.toStdString() + ": " + std::strerror(error));
  };
  if (fd < 0) fail(errno);
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const int error = errno;
      ::close(fd);
      fail(error);
    }
    done += wrote;
  }
  if (::close(fd) != 0) fail(errno);
}

}  // namespace ui
