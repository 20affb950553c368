/*
 * Makes small programs and signs them with certificates created on the spot, for tests of which
 * signers are accepted. An image from makePe or standInInstaller goes through TestSigners::sign,
 * while caFile and fingerprint give the roots and the certificate hash to check the result
 * against. The TestSigners constructor creates all keys and certificates by running openssl, so
 * ask ok() before using the object; log() holds what the tools printed. Both openssl and
 * osslsigncode must be installed.
 */
#pragma once
// Signed Windows programs for trust-check tests: a small PE image made here, a certificate
// authority and two code-signing publishers made with OpenSSL in a temporary folder, and
// osslsigncode to sign with either publisher.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>

namespace test_support {

// A PE32+ image with one code section of `codeBytes` bytes: enough structure for Authenticode.
inline QByteArray makePe(qint64 codeBytes) {
    // codeBytes must be at least 1, because the first code byte is written unconditionally. With
    // 1000, raw is 1024 and the file is 512 + 1024 = 1536 bytes.
    constexpr quint32 kFileAlign = 0x200, kSectionAlign = 0x1000;
    // Rounds v up to a multiple of a: the 368 header bytes give (368 + 511) / 512 * 512 = 512.
    auto align = [](quint32 v, quint32 a) { return (v + a - 1) / a * a; };
    const quint32 headers = align(64 + 4 + 20 + 240 + 40, kFileAlign);
    const quint32 raw = align(quint32(codeBytes), kFileAlign);
    QByteArray pe(qsizetype(headers + raw), '\0');
    auto put16 = [&](int at, quint16 v) { qToLittleEndian(v, pe.data() + at); };
    auto put32 = [&](int at, quint32 v) { qToLittleEndian(v, pe.data() + at); };
    auto put64 = [&](int at, quint64 v) { qToLittleEndian(v, pe.data() + at); };
    pe[0] = 'M';
    pe[1] = 'Z';
    put32(0x3c, 64);
    // The explicit length keeps the two zero bytes, which a plain literal would lose. The
    // replacement must be exactly four bytes long, or everything after it would shift.
    pe.replace(64, 4, QByteArray("PE\0\0", 4));
    const int coff = 68;
    put16(coff, 0x8664);     // x64
    put16(coff + 2, 1);      // one section
    put16(coff + 16, 240);   // optional header size
    put16(coff + 18, 0x22);  // executable, large-address aware
    const int opt = coff + 20;
    put16(opt, 0x20b);  // PE32+
    put32(opt + 4, raw);
    put32(opt + 16, 0x1000);  // entry point
    put32(opt + 20, 0x1000);
    put64(opt + 24, 0x140000000);
    put32(opt + 32, kSectionAlign);
    put32(opt + 36, kFileAlign);
    put16(opt + 40, 6);
    put16(opt + 48, 6);
    // Size once loaded: the headers take the first 0x1000, then the code rounded up to whole
    // sections. 1000 code bytes give 0x2000.
    put32(opt + 56, 0x1000 + align(quint32(codeBytes), kSectionAlign));
    put32(opt + 60, headers);
    put16(opt + 68, 2);  // GUI subsystem
    put16(opt + 70, 0x8160);
    put64(opt + 72, 0x100000);
    put64(opt + 80, 0x1000);
    put64(opt + 88, 0x100000);
    put64(opt + 96, 0x1000);
    // The fixed fields take 112 bytes and 16 directories of 8 bytes follow, which makes the 240
    // declared as the optional header size. The directories stay zero in the unsigned image.
    put32(opt + 108, 16);  // data directories
    const int section = opt + 240;
    pe.replace(section, 5, ".text");
    // The exact code length goes here, while the size in the file, two fields on, is the rounded
    // one.
    put32(section + 8, quint32(codeBytes));
    put32(section + 12, 0x1000);
    put32(section + 16, raw);
    put32(section + 20, headers);
    put32(section + 36, 0x60000020);
    // The entry point 0x1000 maps to this file offset, and the byte is an x64 return instruction.
    pe[headers] = char(0xc3);
    // The rest is a fixed pattern, so equal sizes give equal images. Only the low byte is kept: i
    // = 37 gives 259, stored as 3.
    for (quint32 i = 1; i < quint32(codeBytes); ++i) pe[headers + i] = char(i * 7);
    return pe;
}

// A stand-in installer made by the build with a version resource (cmake/TestInstallers.cmake):
// "newer" (this build + 1), "same" (this build) or "older"; unsigned, just over 1 000 000 bytes.
inline QByteArray standInInstaller(const QString& which) {
    // TALVORA_BUILD_DIR must be a string literal from the build. An unreadable file gives an empty
    // array, so callers should check for that.
    QFile f(QStringLiteral(TALVORA_BUILD_DIR "/test_installers/installer_") + which + QStringLiteral(".exe"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The permission bits of a file or folder (without following a link); -1 when it is not there.
inline int modeOf(const QString& path) {
    struct stat st {};
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes
    // 0644.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Holds three signers, named to sign and fingerprint as "publisher", "other" and "lookalike".
// "other" shares the publisher's authority under a different name; "lookalike" has the publisher's
// name but comes from the second authority. The name or the chain alone therefore does not single
// out the publisher, but the fingerprint does.
class TestSigners {
public:
    TestSigners() {
        QFile ext(path(QStringLiteral("ext.cnf")));
        ext.open(QIODevice::WriteOnly);
        // The [dn] section is empty because each subject comes from -subj. The authorities carry a
        // subject key identifier, which the leaves' authorityKeyIdentifier=keyid refers to.
        ext.write("[req]\ndistinguished_name=dn\n[dn]\n"
                  "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier=hash\n"
                  "[leaf]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
        // Closing flushes the text to disk before openssl reads it.
        ext.close();
        // Order matters: a leaf is signed with its authority's key, so both authorities come
        // first. The chain stops at the first failure, leaving later files unmade.
        ok_ = makeCa(QStringLiteral("ca"), QStringLiteral("/CN=Talvora Test Root")) &&
              makeCa(QStringLiteral("otherca"), QStringLiteral("/CN=Another Test Root")) &&
              makeLeaf(QStringLiteral("publisher"), QStringLiteral("ca"), QStringLiteral("/CN=Talvora Test Publisher")) &&
              makeLeaf(QStringLiteral("other"), QStringLiteral("ca"), QStringLiteral("/CN=Someone Else")) &&
              makeLeaf(QStringLiteral("lookalike"), QStringLiteral("otherca"),
                       QStringLiteral("/CN=Talvora Test Publisher"));
        // Both roots are trusted: a signature that chains is not enough, the signer must be ours.
        QFile roots(caFile());
        roots.open(QIODevice::WriteOnly);
        for (const QString& ca : {QStringLiteral("ca.pem"), QStringLiteral("otherca.pem")}) {
            QFile f(path(ca));
            f.open(QIODevice::ReadOnly);
            roots.write(f.readAll());
        }
    }
    bool ok() const { return ok_; }
    QString log() const { return log_; }

    QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }
    // The trusted roots: both test authorities.
    QString caFile() const { return path(QStringLiteral("roots.pem")); }
    // SHA-256 of the signer's certificate in DER form, as hex.
    QString fingerprint(const QString& who) const {
        // Only the three signers have a .der file, not the authorities. A missing file still
        // yields 64 hex digits, the hash of empty input.
        QFile f(path(who + QStringLiteral(".der")));
        f.open(QIODevice::ReadOnly);
        return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
    }
    // The image signed by `who`, or empty when signing failed.
    QByteArray sign(const QByteArray& image, const QString& who) {
        const QString in = path(QStringLiteral("in.exe")), out = path(QStringLiteral("out.exe"));
        // Removes the result of an earlier call, so what is read back comes from this run. The
        // fixed file names mean one signing at a time per object.
        QFile::remove(out);
        QFile f(in);
        f.open(QIODevice::WriteOnly);
        f.write(image);
        // Must be closed before osslsigncode opens it, or buffered bytes could be missing.
        f.close();
        if (!run(QStringLiteral("osslsigncode"),
                 {QStringLiteral("sign"), QStringLiteral("-certs"), path(who + QStringLiteral(".pem")),
                  QStringLiteral("-key"), path(who + QStringLiteral(".key")), QStringLiteral("-in"), in,
                  QStringLiteral("-out"), out}))
            return {};
        QFile s(out);
        s.open(QIODevice::ReadOnly);
        return s.readAll();
    }

private:
    // Blocks for up to 60 seconds. A program that cannot start, times out, crashes or exits
    // non-zero counts as failed; its output is added to log_ either way.
    bool run(const QString& program, const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        const bool done = p.waitForFinished(60000);
        log_ += p.readAll();
        return done && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    // Makes a self-signed root as <name>.key and <name>.pem. The key has no passphrase (-nodes),
    // so nothing prompts, and the certificate lasts two days.
    bool makeCa(const QString& name, const QString& subject) {
        return run(QStringLiteral("openssl"),
                   {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), path(name + QStringLiteral(".key")),
                    QStringLiteral("-out"), path(name + QStringLiteral(".pem")), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-subj"), subject, QStringLiteral("-config"),
                    path(QStringLiteral("ext.cnf")), QStringLiteral("-extensions"), QStringLiteral("ca")});
    }
    // Three steps, each needing the one before: a key with a signing request, the certificate
    // issued by `ca`, and its DER copy for fingerprint. The extensions are given at the issuing
    // step, where the certificate gets them. The authority's serial file is created by its first
    // leaf and reused by the next.
    bool makeLeaf(const QString& name, const QString& ca, const QString& subject) {
        const QString key = path(name + QStringLiteral(".key")), csr = path(name + QStringLiteral(".csr")),
                      pem = path(name + QStringLiteral(".pem"));
        return run(QStringLiteral("openssl"),
                   {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), csr,
                    QStringLiteral("-subj"), subject, QStringLiteral("-config"), path(QStringLiteral("ext.cnf"))}) &&
               run(QStringLiteral("openssl"),
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr, QStringLiteral("-CA"),
                    path(ca + QStringLiteral(".pem")), QStringLiteral("-CAkey"), path(ca + QStringLiteral(".key")),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), pem, QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-extfile"), path(QStringLiteral("ext.cnf")),
                    QStringLiteral("-extensions"), QStringLiteral("leaf")}) &&
               run(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), pem, QStringLiteral("-outform"),
                                               QStringLiteral("DER"), QStringLiteral("-out"),
                                               path(name + QStringLiteral(".der"))});
    }
    // Deleted with the object, keys included, so paths from path() and caFile() are valid only
    // while it lives.
    QTemporaryDir dir_;
    bool ok_ = false;
    QString log_;
};

}  // namespace test_support
