// The main window's fonts: which sizes are baked, and the window's own texts drawn at sizes other
// than the body size (their glyphs are baked at every size; anything else at those sizes is drawn
// with the body font, scaled).
#include "ui/gui_window.h"
#include "ui/pages/widgets.h"

namespace ui::pages {

FontPlan main_window_font_plan() {
  FontPlan plan;
  plan.body = kBodySize;
  plan.sizes = {11.0f, 11.5f, kSmallSize, 14.0f, 16.0f, 17.0f, 21.0f};
  plan.bold_sizes = {kBodySize, kSectionTitleSize, 22.0f, kTitleSize, 30.0f};
  plan.heading = kTitleSize;
  // All of Korean at one size costs a large atlas; without horizontal oversampling a third of it.
  plan.body_oversample = 1;
  return plan;
}

const std::vector<std::string>& window_texts() {
  static const std::vector<std::string> texts = {
      // Navigation and titles.
      "컴퓨터", "CCTV", "호스트", "설정", "안내", "사용 안내", "Quillmere",
      // Computer tiles.
      "온라인", "오프라인", "이 컴퓨터", "공개", "내 컴퓨터", "공유된 컴퓨터", "접속 중", "0123456789/#",
      // Strong texts at the body size.
      "로그인", "계정 만들기", "확인 중…", "이 컴퓨터를 온라인에 등록 (호스팅)", "무인 접속 사용",
      // Section titles.
      "호스팅", "무인 접속 (로그인 없이 접속)", "공유 링크", "목록에서 빼기", "계정", "웹 주소", "Quillmere 서버",
      "연결 방식", "수신 화면 (원격 해상도)", "업데이트", "웹 링크", "이 컴퓨터 상태 점검", "처음 쓰는 순서",
      "목록에 컴퓨터가 안 보일 때", "작동 원리", "1. 로그인과 컴퓨터 목록", "2. 연결 신호", "3. 방화벽 넘기와 릴레이",
      "4. 호스팅",
      // Guide diagram: box titles (14), subtitles (11.5), arrow labels (11).
      "Quillmere 앱 (내 PC)", "Quillmere 서버", "Quillmere 앱 (원격 PC)", "원격 엔진 (자동 구성요소)",
      "신호 서버 · 릴레이 서버", "원격 화면 엔진", "로그인 · 목록 · 접속 버튼", "계정 · 노드 등록 · 설치 웹",
      "호스팅 · 하트비트", "화면 · 입력 · 소리", "ID·신호 · 릴레이", "원격 화면 송출", "/v2/hosts", "하트비트",
      "--connect ID", "신호", "P2P/릴레이",
      // Notice and update windows.
      "Quillmere가 업데이트되었습니다!", "주요 변경", "Quillmere가 이미 실행 중입니다",
      // CCTV tiles: status texts, the control-mode lines and the pills.
      "빈 화면", "화면을 기다리는 중…", "이 컴퓨터의 화면을 볼 권한이 없습니다", "화면을 받지 못했습니다 ()",
      "접속 모드 · 원격 제어 중", "접속 모드 · 연결하는 중…", "분째 · 원격 창을 닫으면 보기 모드로 돌아옵니다", "LIVE",
      "초 전", "명 접속 중 · ", ":",
  };
  return texts;
}

}  // namespace ui::pages
