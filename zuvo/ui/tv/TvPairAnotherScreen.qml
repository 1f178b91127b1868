import Zuvo.Tv

// The pairing screen as settings opens it: another device joins the TV's group.
TvPairingScreen {
    objectName: "pair"
    another: true
}
