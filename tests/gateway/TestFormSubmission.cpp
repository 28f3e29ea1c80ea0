#include <QTest>
class TestFormSubmission final : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TestFormSubmission)
#include "TestFormSubmission.moc"
